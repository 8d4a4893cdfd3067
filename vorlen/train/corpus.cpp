#include "vorlen/train/corpus.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "vorlen/common/errors.h"
#include "vorlen/common/format.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/npy.h"
#include "vorlen/io/progress.h"
#include "vorlen/io/read_file.h"
#include "vorlen/text/utf8.h"

namespace vorlen::train {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using text::TokenId;

namespace {

// Documents are gathered into batches of about kBatchBytes of input (a larger document is a
// batch of its own): small enough that a few-MB corpus keeps every core busy. JSONL files are
// read in blocks of kReadBlock.
constexpr size_t kBatchBytes = size_t(256) << 10;
constexpr size_t kReadBlock = size_t(4) << 20;
// Bytes of the .npy preamble, magic to newline: the shape's digits are padded to this length
// so the header can be rewritten with the final count in place.
constexpr size_t kHeaderBytes = 128;

// One document of a batch: bytes [begin, end) of the batch's buffer, where it came from.
struct Span {
  size_t begin, end;
  uint32_t file;
  int64_t line;     // 1-based line of a JSONL document; 0 for a whole file
  uint64_t offset;  // of the document's first byte in its file
};

struct Batch {
  int64_t seq = 0;
  std::string data;
  std::vector<Span> docs;
  uint64_t bytes = 0;  // input bytes this batch accounts for (newlines included)
};

struct Result {
  std::vector<TokenId> ids;
  int64_t documents = 0;
  uint64_t bytes = 0;
  std::string error;  // the first failure of the batch; ids are then incomplete
};

// The encoding pipeline: a reader thread cuts the files into batches, workers encode them,
// the caller's thread takes the results in order.
class Pipeline {
 public:
  Pipeline(const text::Tokenizer& tok, const std::vector<std::string>& files, const CorpusOptions& o, int threads)
      : tok_(tok), files_(files), o_(o), max_in_flight_(size_t(2 * threads + 2)) {
    if (o_.append_eos) eos_ = *tok_.eos_id();
    reader_ = std::thread([this] { read_all(); });
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pipeline() { stop(); }

  // The next batch's result in corpus order; false after the last.
  bool next(Result& out) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return done_.count(next_) > 0 || (reader_done_ && next_ == total_batches_); });
    auto it = done_.find(next_);
    if (it == done_.end()) return false;
    out = std::move(it->second);
    done_.erase(it);
    ++next_;
    cv_.notify_all();
    return true;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    workers_.clear();
  }

 private:
  // Hands a batch to the workers, waiting while the queue is full; false when stopping.
  bool push(Batch&& b) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return stopping_ || size_t(produced_ - next_) < max_in_flight_; });
    if (stopping_) return false;
    b.seq = produced_++;
    queue_.push_back(std::move(b));
    cv_.notify_all();
    return true;
  }

  // A failure of the reader: a result of its own after the batches before it.
  void fail(const std::string& error) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return stopping_ || size_t(produced_ - next_) < max_in_flight_; });
    Result r;
    r.error = error;
    done_[produced_++] = std::move(r);
    cv_.notify_all();
  }

  void read_all() {
    Batch batch;
    auto flush = [&]() {
      if (batch.docs.empty() && batch.bytes == 0) return true;
      const bool ok = push(std::move(batch));
      batch = Batch();
      return ok;
    };
    try {
      for (uint32_t f = 0; f < files_.size(); ++f) {
        const std::string& path = files_[f];
        io::ReadFile file(path, "input file " + path);
        if (is_jsonl_path(path)) {
          // Lines, read in blocks; a line that runs past a block carries over to the next.
          std::string carry;
          int64_t line = 0;
          uint64_t pos = 0, carry_offset = 0;
          std::vector<char> block(kReadBlock);
          while (pos < file.size()) {
            const size_t n = file.read_some(block.data(), block.size(), pos);
            if (n == 0) throw FormatError(str_cat(path, ": ended at byte ", pos, " while being read"));
            size_t start = 0;
            for (;;) {
              const void* nl = std::memchr(block.data() + start, '\n', n - start);
              const size_t stop_at = nl ? size_t(static_cast<const char*>(nl) - block.data()) : n;
              if (!nl) {
                if (carry.empty()) carry_offset = pos + start;
                carry.append(block.data() + start, n - start);
                break;
              }
              ++line;
              const uint64_t offset = carry.empty() ? pos + start : carry_offset;
              const size_t b = batch.data.size();
              batch.data += carry;
              batch.data.append(block.data() + start, stop_at - start);
              batch.docs.push_back(Span{b, batch.data.size(), f, line, offset});
              batch.bytes += carry.size() + (stop_at - start) + 1;
              carry.clear();
              start = stop_at + 1;
              if (batch.data.size() >= kBatchBytes && !flush()) return;
            }
            pos += n;
          }
          if (!carry.empty()) {  // a last line without a newline
            ++line;
            const size_t b = batch.data.size();
            batch.data += carry;
            batch.docs.push_back(Span{b, batch.data.size(), f, line, carry_offset});
            batch.bytes += carry.size();
          }
        } else {
          // The whole file is one document.
          const size_t b = batch.data.size();
          batch.data.resize(b + file.size());
          if (file.size() > 0) file.read_at(&batch.data[b], file.size(), 0);
          batch.docs.push_back(Span{b, batch.data.size(), f, 0, 0});
          batch.bytes += file.size();
        }
        if (batch.data.size() >= kBatchBytes && !flush()) return;
      }
      if (!flush()) return;
    } catch (const std::exception& e) {
      // The documents before the failure come first: one of them may hold an earlier error.
      if ((batch.docs.empty() && batch.bytes == 0) || push(std::move(batch))) fail(e.what());
    }
    std::lock_guard<std::mutex> lock(m_);
    reader_done_ = true;
    total_batches_ = produced_;
    cv_.notify_all();
  }

  void work() {
    for (;;) {
      Batch b;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      Result r;
      r.bytes = b.bytes;
      try {
        encode(b, r);
      } catch (const std::exception& e) {
        r.error = e.what();
      }
      std::lock_guard<std::mutex> lock(m_);
      done_[b.seq] = std::move(r);
      cv_.notify_all();
    }
  }

  void encode(const Batch& b, Result& r) const {
    size_t expected = 0;
    for (const Span& d : b.docs) expected += (d.end - d.begin) / 3 + 2;
    r.ids.reserve(expected);
    for (const Span& d : b.docs) {
      const size_t doc_start = r.ids.size();
      const std::string& path = files_[d.file];
      const std::string_view bytes(b.data.data() + d.begin, d.end - d.begin);
      const size_t bad = text::first_invalid_utf8(bytes);
      if (bad != std::string_view::npos) {
        // A whole-file document: its line is counted up to the bad byte.
        const int64_t line =
            d.line > 0 ? d.line : 1 + std::count(bytes.begin(), bytes.begin() + std::ptrdiff_t(bad), '\n');
        throw ValueError(str_cat(path, ":", line, ": invalid UTF-8 at byte offset ", d.offset + bad));
      }
      if (d.line == 0) {
        tok_.encode_into(bytes, r.ids);
      } else {
        if (bytes.find_first_not_of(" \t\r") == std::string_view::npos) continue;  // a blank line
        const std::string where = str_cat(path, ":", d.line);
        nlohmann::json j;
        try {
          j = nlohmann::json::parse(bytes);
        } catch (const nlohmann::json::exception& e) {
          throw FormatError(str_cat(where, ": not a JSON value (", e.what(), ")"));
        }
        if (!j.is_object()) throw FormatError(str_cat(where, ": expected a JSON object, got ", j.type_name()));
        auto it = j.find(o_.field);
        if (it == j.end()) throw FormatError(str_cat(where, ": no field \"", o_.field, "\""));
        if (!it->is_string())
          throw FormatError(str_cat(where, ": field \"", o_.field, "\" is ", it->type_name(), ", not a string"));
        tok_.encode_into(it->get_ref<const std::string&>(), r.ids);
      }
      // One eos ends each document: none more where the post-processor put one there already.
      if (o_.append_eos && (r.ids.size() == doc_start || r.ids.back() != eos_)) r.ids.push_back(eos_);
      ++r.documents;
    }
  }

  const text::Tokenizer& tok_;
  const std::vector<std::string>& files_;
  const CorpusOptions& o_;
  const size_t max_in_flight_;
  TokenId eos_ = 0;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  std::map<int64_t, Result> done_;
  int64_t produced_ = 0, next_ = 0, total_batches_ = 0;
  bool reader_done_ = false, stopping_ = false;
  std::thread reader_;
  std::vector<std::thread> workers_;
};

template <class T>
void append_ids(const std::vector<TokenId>& ids, int64_t vocab, std::vector<char>& buf) {
  const size_t at = buf.size();
  buf.resize(at + ids.size() * sizeof(T));
  T* out = reinterpret_cast<T*>(buf.data() + at);
  for (size_t i = 0; i < ids.size(); ++i) {
    const TokenId id = ids[i];
    if (id < 0 || id >= vocab)
      throw AssertionError(str_cat("the tokenizer produced id ", id, " outside its vocabulary [0, ", vocab, ")"));
    out[i] = static_cast<T>(id);
  }
}

// The CPUs this process may run on (its affinity set), at least 1.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

uint64_t file_size_or_throw(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw ValueError(str_cat("cannot read input file ", path, ": ", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw ValueError(str_cat("input file ", path, " is not a regular file"));
  return uint64_t(st.st_size);
}

}  // namespace

std::string token_npy_descr(int64_t vocab_size) {
  if (vocab_size <= 256) return "|u1";
  if (vocab_size <= 65536) return "<u2";
  return "<u4";
}

bool is_jsonl_path(const std::string& path) {
  return path.size() > 6 && path.compare(path.size() - 6, 6, ".jsonl") == 0;
}

CorpusStats tokenize_corpus(const text::Tokenizer& tok, const std::vector<std::string>& files, const CorpusOptions& o,
                            const std::string& out) {
  if (files.empty()) throw ValueError("no input files");
  if (o.append_eos && !tok.eos_id())
    throw ValueError(str_cat("`append_eos`: the tokenizer ", tok.source(), " has no eos token"));
  CorpusStats stats;
  for (const auto& f : files) stats.bytes += file_size_or_throw(f);
  const int64_t vocab = tok.vocab_size();
  const std::string descr = token_npy_descr(vocab);
  const size_t width = descr == "|u1" ? 1 : descr == "<u2" ? 2 : 4;
  stats.dtype = width == 1 ? "uint8" : width == 2 ? "uint16" : "uint32";
  const int threads = o.threads > 0 ? o.threads : usable_cpus();

  const auto start = Clock::now();
  io::AtomicFile file(out);
  const std::string provisional = io::npy_preamble(descr, {0}, kHeaderBytes);
  file.write(provisional.data(), provisional.size());
  std::optional<io::ProgressBar> progress;
  if (o.progress) progress.emplace("tokenizing", int64_t(stats.bytes), std::cerr, ::isatty(STDERR_FILENO) == 1);
  if (progress) progress->in_bytes();
  {
    Pipeline pipeline(tok, files, o, threads);
    Result r;
    std::vector<char> buf;
    while (pipeline.next(r)) {
      if (!r.error.empty()) {
        pipeline.stop();
        if (progress) progress->finish();
        throw ValueError(r.error);
      }
      buf.clear();
      if (width == 1)
        append_ids<uint8_t>(r.ids, vocab, buf);
      else if (width == 2)
        append_ids<uint16_t>(r.ids, vocab, buf);
      else
        append_ids<uint32_t>(r.ids, vocab, buf);
      file.write(buf.data(), buf.size());
      stats.tokens += int64_t(r.ids.size());
      stats.documents += r.documents;
      if (progress) progress->step(int64_t(r.bytes));
    }
  }
  if (progress) progress->finish();
  const std::string header = io::npy_preamble(descr, {stats.tokens}, kHeaderBytes);
  if (header.size() != provisional.size()) throw AssertionError("the .npy header changed length");
  file.write_at(header.data(), header.size(), 0);
  file.commit();
  stats.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return stats;
}

std::string describe(const CorpusStats& s) {
  const double mb = double(s.bytes) / 1e6;
  return str_cat("tokenized ", grouped(s.documents), " documents into ", grouped(s.tokens), " tokens (", s.dtype,
                 ") from ", fixed(mb, 1), " MB in ", fixed(s.seconds, 2), " s, ",
                 fixed(s.seconds > 0 ? mb / s.seconds : 0.0, 1), " MB/s");
}

}  // namespace vorlen::train
