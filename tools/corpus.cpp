/*
 * Turns text files into a one-dimensional .npy array of token ids and keeps such arrays in a cache
 * that the ranks of a job share. tokenize_corpus drives a Pipeline in which one reader thread
 * numbers batches, workers encode them in whatever order they finish, and the calling thread takes
 * the results by number, so the output does not depend on the thread count. The threads share a
 * queue, a map of finished results and a few counters under one mutex and condition variable.
 * TokenCache puts a JSON record of the inputs beside each array: build() writes the record after
 * the array, and valid() accepts the array only while the record matches. In a multi-rank job rank
 * 0 builds, while the others poll in wait() for a valid pair or a failure note.
 */
#include "tools/corpus.h"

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
#include <thread>

#include "tools/job.h"
#include "tools/options.h"
#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"
#include "vorlen/common/utf8.h"
#include "vorlen/common/xxh64.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/read_file.h"
#include "vorlen/text/utf8.h"

namespace vorlen::tools {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using text::TokenId;

namespace {

// Documents are gathered into batches of about kBatchBytes of input (a larger document is a
// batch of its own): small enough that a few-MB corpus keeps every core busy. JSONL files are
// read in blocks of kReadBlock.
constexpr size_t kBatchBytes = size_t(256) << 10;
constexpr size_t kReadBlock = size_t(4) << 20;
// Bytes of the .npy header, magic to newline: the shape's digits are padded to this length
// so the header can be rewritten with the final count in place.
constexpr size_t kHeaderBytes = 128;

// A comma goes in wherever the number of digits still to come is a multiple of three: 1234567 gets
// one with 6 digits left and one with 3 left, giving 1,234,567.
std::string grouped(int64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string fixed(double x, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

// The result is kHeaderBytes long whatever the count: 10 bytes of prefix, the dict padded to 117
// and a newline. Even a 20-digit count makes a dict of only 76 characters, so the resize pads and
// does not cut.
std::string npy_header(const std::string& descr, uint64_t count) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
  // The length is given because the last of the 8 bytes is a NUL, which would otherwise end the
  // literal one byte early.
  std::string h("\x93NUMPY\x01\x00", 8);
  const size_t text = kHeaderBytes - 10;
  // The length of the text after the prefix, 118, as two bytes with the low one first.
  h += static_cast<char>(text & 0xff);
  h += static_cast<char>(text >> 8);
  dict.resize(text - 1, ' ');
  return h + dict + "\n";
}

// One document of a batch: bytes [begin, end) of the batch's buffer, where it came from.
struct Span {
  size_t begin, end;
  // Index into the pipeline's file list. Small files can share a batch, so each document carries
  // its own.
  uint32_t file;
  int64_t line;     // 1-based line of a JSONL document; 0 for a whole file
  uint64_t offset;  // of the document's first byte in its file
};

struct Batch {
  // Set by push(); it decides where the batch's ids land in the output.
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

// The progress of a long run on standard error: a redrawn bar on a terminal, a line per
// tenth elsewhere.
class ByteProgress {
 public:
  ByteProgress(uint64_t total, bool enabled)
      : total_(total), enabled_(enabled), terminal_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}
  void update(uint64_t done) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (terminal_) {
      // Redraws are at least 200 ms apart, except that the full bar is drawn whenever done reaches
      // the total.
      if (now - last_ < std::chrono::milliseconds(200) && done != total_) return;
      last_ = now;
      std::cerr << '\r' << line(done, now) << std::flush;
      drawn_ = true;
    } else {
      // With a total of 100 MB, 25 MB done is tenth 2, and nothing more is printed until 30 MB.
      // shown_tenth_ starts at -1, so the first call prints even at tenth 0.
      const int tenth = total_ > 0 ? static_cast<int>(done * 10 / total_) : 10;
      if (tenth == shown_tenth_) return;
      shown_tenth_ = tenth;
      std::cerr << line(done, now) << '\n' << std::flush;
    }
  }
  // Ends the redrawn line so that the next message, often an error, starts on a line of its own.
  // Later updates are ignored.
  void finish() {
    if (enabled_ && terminal_ && drawn_) std::cerr << '\n' << std::flush;
    enabled_ = false;
  }

 private:
  std::string line(uint64_t done, Clock::time_point now) const {
    constexpr int kWidth = 30;
    const double s = std::chrono::duration<double>(now - start_).count();
    // The minimum matters if a file grew after the sizes were summed: done could then pass total_,
    // and kWidth - filled would go negative and turn into a huge string length.
    const int filled = total_ > 0 ? static_cast<int>(std::min<uint64_t>(kWidth, done * kWidth / total_)) : kWidth;
    return str_cat("tokenizing [", std::string(size_t(filled), '#'), std::string(size_t(kWidth - filled), '-'), "] ",
                   fixed(double(done) / 1e6, 1), "/", fixed(double(total_) / 1e6, 1), " MB, ",
                   fixed(s > 0 ? double(done) / 1e6 / s : 0.0, 1), " MB/s");
  }
  uint64_t total_;
  bool enabled_, terminal_, drawn_ = false;
  int shown_tenth_ = -1;
  Clock::time_point start_, last_{};
};

// The encoding pipeline: a reader thread cuts the files into batches, workers encode them,
// the caller's thread takes the results in order.
class Pipeline {
 public:
  // The pipeline keeps references to the tokenizer, the file list and the options, so all three
  // must outlive it. With append_eos the tokenizer must have an eos id, which tokenize_corpus
  // checks first. Eight threads allow 2 * 8 + 2 = 18 batches in flight.
  Pipeline(const text::Tokenizer& tok, const std::vector<std::string>& files, const CorpusOptions& o, int threads)
      : tok_(tok), files_(files), o_(o), max_in_flight_(size_t(2 * threads + 2)) {
    if (o_.append_eos) eos_ = *tok_.eos_id();
    reader_ = std::thread([this] { read_all(); });
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  // Joins the threads before the members they use are destroyed, also when the consumer leaves its
  // loop through an exception.
  ~Pipeline() { stop(); }

  // The next batch's result in corpus order; false after the last.
  bool next(Result& out) {
    // Not to be called after stop(): the wait does not look at stopping_, and a reader that was
    // interrupted leaves reader_done_ unset, so the wait might not end.
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return done_.count(next_) > 0 || (reader_done_ && next_ == total_batches_); });
    auto it = done_.find(next_);
    if (it == done_.end()) return false;
    out = std::move(it->second);
    done_.erase(it);
    ++next_;
    // Advancing next_ opens the in-flight window by one, which may be what the reader is waiting
    // for in push().
    cv_.notify_all();
    return true;
  }

  // Can be called more than once, as the destructor does after an explicit call. Batches still
  // queued are dropped. The flag is set under the mutex so that a thread between testing its
  // condition and going to sleep cannot miss the wake-up.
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
    // The window counts batches that are queued, being encoded or finished but not yet taken, so
    // one slow batch cannot let finished results pile up behind it. It cannot deadlock: when the
    // window is full, batch next_ has already been produced and will reach the consumer without
    // the reader's help.
    cv_.wait(lock, [&] { return stopping_ || size_t(produced_ - next_) < max_in_flight_; });
    if (stopping_) return false;
    b.seq = produced_++;
    queue_.push_back(std::move(b));
    // Reader, workers and consumer wait on the same condition variable for different things, so
    // waking just one thread could pick one that has nothing to do.
    cv_.notify_all();
    return true;
  }

  // A failure of the reader: a result of its own after the batches before it.
  void fail(const std::string& error) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return stopping_ || size_t(produced_ - next_) < max_in_flight_; });
    Result r;
    r.error = error;
    // The error takes the next sequence number but skips the queue, so next() hands out every
    // earlier batch before it.
    done_[produced_++] = std::move(r);
    cv_.notify_all();
  }

  // Body of the reader thread. Failures become results because an exception that left the thread
  // would end the process. The early returns happen only when push() reports that the pipeline is
  // stopping.
  void read_all() {
    Batch batch;
    auto flush = [&]() {
      if (batch.docs.empty() && batch.bytes == 0) return true;
      const bool ok = push(std::move(batch));
      // Moving from a batch leaves its plain byte count as it was; without a fresh Batch those
      // bytes would be counted again in the next one.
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
            // Reading nothing before the size is reached means the file became shorter; without
            // this check the loop would not end.
            if (n == 0) throw FormatError(str_cat(path, ": ended at byte ", pos, " while being read"));
            size_t start = 0;
            for (;;) {
              const void* nl = std::memchr(block.data() + start, '\n', n - start);
              const size_t stop_at = nl ? size_t(static_cast<const char*>(nl) - block.data()) : n;
              if (!nl) {
                // Set only for the first piece, so a line running over several blocks keeps the
                // offset of its true start. If the block ends exactly at a newline the piece is
                // empty, carry stays empty and the next line takes the normal path.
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
              // The newline is left out of the document but counted here, so that the batches of a
              // file add up to its size.
              batch.bytes += carry.size() + (stop_at - start) + 1;
              carry.clear();
              start = stop_at + 1;
              // A partial line waits in carry, outside the batch, so a batch can be cut here
              // without splitting a document.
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
          // An empty file still becomes a document and gets its eos if asked for, unlike a blank
          // JSONL line, which encode() skips.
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
    // Also reached after a failure, so the total includes the error result. Both values change
    // under one lock, which lets next() trust total_batches_ once it sees reader_done_.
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
        // Workers do not leave when the input runs out; they wait here until stop() is called.
        if (stopping_) return;
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      Result r;
      r.bytes = b.bytes;
      // Encoding runs without the lock. A failure is stored under the batch's own number, so it
      // surfaces at its place in the corpus and not when it happens to occur.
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

  // Several workers run this at once on the same tokenizer, so encode_into must allow concurrent
  // calls. It only reads the pipeline's members and writes to the caller's Result.
  void encode(const Batch& b, Result& r) const {
    size_t expected = 0;
    // A guess of one token per three bytes plus two per document, so 102 for a 300-byte document.
    // It only saves reallocations; the vector still grows if the guess is low.
    for (const Span& d : b.docs) expected += (d.end - d.begin) / 3 + 2;
    r.ids.reserve(expected);
    for (const Span& d : b.docs) {
      const std::string& path = files_[d.file];
      const std::string_view bytes(b.data.data() + d.begin, d.end - d.begin);
      // Checked before the JSON is parsed, so that the message can name the line and the byte
      // within the file: bad byte 5 of a line starting at offset 1000 is reported as 1005.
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
        // Skipped before the eos and the document count, so a blank line leaves no trace in the
        // output. The '\r' covers blank lines of files with CRLF endings.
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
      if (o_.append_eos) r.ids.push_back(eos_);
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
  // Finished batches by sequence number, kept until next() reaches them, because workers finish
  // out of order.
  std::map<int64_t, Result> done_;
  // produced_ is the next number to give out and next_ the next to deliver, so next_ <= produced_
  // and their difference is the number in flight. total_batches_ means something only once
  // reader_done_ is set.
  int64_t produced_ = 0, next_ = 0, total_batches_ = 0;
  bool reader_done_ = false, stopping_ = false;
  std::thread reader_;
  std::vector<std::thread> workers_;
};

template <class T>
void append_ids(const std::vector<TokenId>& ids, int64_t vocab, std::vector<char>& buf) {
  // The caller clears buf first, so at is 0 and the cast pointer is aligned for T.
  const size_t at = buf.size();
  buf.resize(at + ids.size() * sizeof(T));
  T* out = reinterpret_cast<T*>(buf.data() + at);
  for (size_t i = 0; i < ids.size(); ++i) {
    const TokenId id = ids[i];
    // Tested before the cast, which would wrap silently: 300 stored as uint8_t would become 44.
    if (id < 0 || id >= vocab)
      throw AssertionError(str_cat("the tokenizer produced id ", id, " outside its vocabulary [0, ", vocab, ")"));
    out[i] = static_cast<T>(id);
  }
}

// The CPUs this process may run on (its affinity set), at least 1.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity set can be smaller than the machine, for example 4 of 64 CPUs under a job
  // scheduler. The fallback below may report 0 when the count is unknown, hence the minimum of 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Only regular files are accepted, since the size is needed up front for the progress total; a
// link to one passes, because stat follows links.
uint64_t file_size_or_throw(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw ValueError(str_cat("cannot read input file ", path, ": ", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw ValueError(str_cat("input file ", path, " is not a regular file"));
  return uint64_t(st.st_size);
}

}  // namespace

std::string token_npy_descr(int64_t vocab_size) {
  // Ids run from 0 to vocab_size - 1, so the limits are inclusive: 256 tokens have a largest id of
  // 255 and still fit a byte, while 257 need two.
  if (vocab_size <= 256) return "|u1";
  if (vocab_size <= 65536) return "<u2";
  return "<u4";
}

bool is_jsonl_path(const std::string& path) {
  // The match is case-sensitive and needs a name before the extension. Any other path, such as
  // a.JSONL, is read as one plain-text document.
  return path.size() > 6 && path.compare(path.size() - 6, 6, ".jsonl") == 0;
}

CorpusStats tokenize_corpus(const text::Tokenizer& tok, const std::vector<std::string>& files, const CorpusOptions& o,
                            const std::string& out) {
  if (files.empty()) throw ValueError("no input files");
  if (o.append_eos && !tok.eos_id())
    throw ValueError(str_cat("--append-eos: the tokenizer ", tok.source(), " has no eos token"));
  CorpusStats stats;
  // Done before any output is opened, so a missing file is reported at once and not after hours of
  // encoding. A file listed twice is counted and tokenized twice.
  for (const auto& f : files) stats.bytes += file_size_or_throw(f);
  const int64_t vocab = tok.vocab_size();
  const std::string descr = token_npy_descr(vocab);
  const size_t width = descr == "|u1" ? 1 : descr == "<u2" ? 2 : 4;
  stats.dtype = width == 1 ? "uint8" : width == 2 ? "uint16" : "uint32";
  const int threads = o.threads > 0 ? o.threads : usable_cpus();

  const auto start = Clock::now();
  io::AtomicFile file(out);
  // A placeholder with count 0 reserves the space, as the number of tokens is known only at the
  // end.
  file.write(npy_header(descr, 0).data(), kHeaderBytes);
  ByteProgress progress(stats.bytes, o.progress);
  uint64_t read = 0;
  {
    Pipeline pipeline(tok, files, o, threads);
    Result r;
    std::vector<char> buf;
    while (pipeline.next(r)) {
      // Results arrive in corpus order, so this is the earliest error in the corpus, whichever
      // thread failed first.
      if (!r.error.empty()) {
        pipeline.stop();
        progress.finish();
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
      read += r.bytes;
      progress.update(read);
    }
  }
  progress.update(stats.bytes);
  progress.finish();
  // The new header is as long as the placeholder, so the ids after it stay where they are. It has
  // to be in place before commit().
  file.write_at(npy_header(descr, uint64_t(stats.tokens)).data(), kHeaderBytes, 0);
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

// ---------------------------------------------------------------------------------------
// The tokenized-data cache.

namespace {

nlohmann::json file_record(const std::string& path) {
  struct stat st {};
  std::error_code ec;
  // As the record file will hold it, so that a path that is not UTF-8 compares equal to itself.
  const std::string abs = escape_invalid_utf8(fs::absolute(path, ec).lexically_normal().string());
  // A missing file gets a record of another shape, so it cannot compare equal to one that exists.
  // For an existing file the contents are not read; a change shows through its size or
  // modification time.
  if (::stat(path.c_str(), &st) != 0) return {{"path", abs}, {"missing", true}};
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return {{"path", abs}, {"size", int64_t(st.st_size)}, {"mtime_ns", mtime_ns}};
}

// The files a tokenizer given as a directory or a file is read from.
std::vector<std::string> tokenizer_files(const std::string& tokenizer) {
  std::error_code ec;
  if (!fs::is_directory(tokenizer, ec)) return {tokenizer};
  std::vector<std::string> out;
  // The fixed order keeps the records comparable, and a file that is added or removed later
  // changes the list and so makes the cache stale.
  for (const char* name : {"tokenizer.json", "tokenizer.model", "tokenizer_config.json"}) {
    const fs::path p = fs::path(tokenizer) / name;
    if (fs::exists(p, ec)) out.push_back(p.string());
  }
  return out;
}

// What the cached token file was made from; it is reused while this stays the same.
nlohmann::json inputs_record(const TokenCache& c) {
  // The thread count and the progress setting are left out because they do not change the tokens.
  nlohmann::json tok = nlohmann::json::array();
  for (const auto& f : tokenizer_files(c.tokenizer)) tok.push_back(file_record(f));
  return {{"data", file_record(c.data)},
          {"tokenizer", tok},
          {"field", c.options.field},
          {"append_eos", c.options.append_eos}};
}

std::string record_path(const std::string& npy) { return npy + ".json"; }
// The record and the failure note are a few hundred bytes.
constexpr io::JsonLimits kRecordJson{"token cache record", uint64_t(1) << 20, 16};
// Written by a failed build: the error, for the ranks waiting for the file.
std::string failure_path(const std::string& npy) { return npy + ".failed"; }

// About when this process started (its static initialisation), on the clock of file times.
fs::file_time_type process_start() {
  static const fs::file_time_type start = fs::file_time_type::clock::now();
  return start;
}
// Takes the time at start-up. Otherwise the clock would first be read inside wait(), and a failure
// note that rank 0 had written shortly before would look like one from an older job.
const fs::file_time_type kProcessStart = process_start();

}  // namespace

std::string TokenCache::path() const {
  std::error_code ec;
  const fs::path data_abs = fs::absolute(data, ec).lexically_normal();
  fs::path tok_abs = fs::absolute(tokenizer, ec).lexically_normal();
  // A trailing slash leaves an empty last component; dropping it gives /m/llama and /m/llama/ the
  // same cache file.
  if (tok_abs.filename().empty()) tok_abs = tok_abs.parent_path();
  char hash[20];
  // The NUL separators keep neighbouring strings apart, so "ab" with "c" differs from "a" with
  // "bc". File sizes and times are not hashed: changed data maps to the same name and replaces the
  // old array, while valid() detects the change.
  std::snprintf(hash, sizeof hash, "%012llx",
                static_cast<unsigned long long>(xxh64(str_cat(data_abs.string(), '\0', tok_abs.string(), '\0',
                                                              options.field, '\0', options.append_eos ? 1 : 0)) &
                                                0xffffffffffffull));
  const std::string name = str_cat(data_abs.filename().string(), ".", tok_abs.filename().string(), ".", hash, ".npy");
  return (fs::path(dir) / name).string();
}

bool TokenCache::valid() const {
  const std::string npy = path();
  std::error_code ec;
  if (!fs::is_regular_file(npy, ec) || !fs::is_regular_file(record_path(npy), ec)) return false;
  try {
    const auto record = io::read_json_file(record_path(npy), kRecordJson);
    if (record.value("format", "") != "vorlen-token-cache" || record["inputs"] != inputs_record(*this)) return false;
    // Guards against an array that was cut short or replaced after its record was written.
    return record["output_size"].get<uint64_t>() == fs::file_size(npy, ec) && !ec;
  } catch (const std::exception&) {
    return false;
  }
}

// Returns true if it tokenized and false if the cache was already valid. On failure it leaves a
// note for the waiting ranks and rethrows.
bool TokenCache::build(const std::function<void(const std::string&)>& say) const {
  if (valid()) return false;
  const std::string npy = path();
  std::error_code ec;
  // An old note has to go before the work starts, or waiting ranks could take it for the result of
  // this attempt.
  fs::remove(failure_path(npy), ec);
  try {
    const auto before = inputs_record(*this);
    const auto tok = text::Tokenizer::load(tokenizer);
    io::make_dirs((fs::path(npy).parent_path()).string());
    const CorpusStats stats = tokenize_corpus(tok, {data}, options, npy);
    // The inputs are recorded before the tokenizer is loaded and compared after the array is
    // written. If an edit fell in between, the array may mix old and new content, so it is removed
    // and no record is written.
    if (inputs_record(*this) != before) {
      fs::remove(npy, ec);
      throw ValueError(str_cat(data, " or the tokenizer ", tokenizer, " changed while it was being tokenized"));
    }
    const nlohmann::json record = {
        {"format", "vorlen-token-cache"},       {"version", 1},           {"inputs", before},
        {"documents", stats.documents},         {"tokens", stats.tokens}, {"dtype", stats.dtype},
        {"output_size", fs::file_size(npy, ec)}};
    // Written last, because a matching record is what makes valid() true and releases the waiting
    // ranks.
    io::write_file_atomic(record_path(npy), json_dump(record, 1) + "\n");
    if (say) say(str_cat(data, ": ", describe(stats), " -> ", npy));
    return true;
  } catch (const std::exception& e) {
    // Ranks waiting for this file learn of the failure instead of waiting out their time.
    try {
      io::write_file_atomic(failure_path(npy), std::string(e.what()) + "\n");
    } catch (const std::exception&) {
    }
    // Failing to write the note is ignored above, so the original error is the one that goes on to
    // the caller.
    throw;
  }
}

void TokenCache::wait(int timeout_s) const {
  const auto start = Clock::now();
  const std::string failed = failure_path(path());
  // Validity is tested before the failure note and the time limit, so a finished file is accepted
  // even at the last moment, and a timeout of 0 still allows one check.
  while (!valid()) {
    // A failure recorded since this process started is this job's (an older one is not).
    std::error_code ec;
    const auto when = fs::last_write_time(failed, ec);
    if (!ec && when >= process_start()) {
      std::string message;
      try {
        message = io::read_whole_file(failed, "token cache failure note", kRecordJson.max_bytes);
      } catch (const std::exception&) {
      }
      while (!message.empty() && message.back() == '\n') message.pop_back();
      throw ValueError(str_cat("rank 0 failed to tokenize ", data, ": ", message));
    }
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (waited >= timeout_s)
      throw ValueError(str_cat("waited ", timeout_s, " s for rank 0 to tokenize ", data, " into ", path(),
                               " (is the cache directory shared by every rank?)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string TokenCache::default_dir(const std::string& data, const std::string& cache_dir) {
  // Without a cache directory the tokens go beside the data: /d/corpus.txt uses /d/.vorlen-tokens.
  if (!cache_dir.empty()) return (fs::path(cache_dir) / "tokens").string();
  std::error_code ec;
  return (fs::absolute(data, ec).lexically_normal().parent_path() / ".vorlen-tokens").string();
}

// Files that are unreadable or shorter than six bytes count as not .npy. text_data_caches then
// treats them as text, and a missing one is reported when it is tokenized.
bool has_npy_magic(const std::string& path) {
  try {
    io::ReadFile f(path, path);
    char magic[6] = {};
    return f.read_some(magic, sizeof magic, 0) == sizeof magic && std::memcmp(magic, "\x93NUMPY", 6) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string TokenCache::note() const {
  std::string counts;
  // The counts are optional: if the record cannot be read, the sentence is returned without them.
  try {
    const std::string rec = record_path(path());
    const auto r = io::read_json_file(rec, kRecordJson);
    counts = str_cat(": ", grouped(r.at("documents").get<int64_t>()), " documents, ",
                     grouped(r.at("tokens").get<int64_t>()), " tokens (", r.at("dtype").get<std::string>(), ")");
  } catch (const std::exception&) {
  }
  return str_cat(data, " tokenized with ", tokenizer, counts, ", in ", path());
}

// ---------------------------------------------------------------------------------------
// Text data of train and eval.

std::vector<TokenCache> text_data_caches(const std::vector<std::string>& files, const std::string& tokenizer,
                                         const std::string& cache_dir) {
  std::vector<TokenCache> out;
  if (tokenizer.empty()) return out;
  for (const auto& f : files) {
    // Skipped files leave no gap, so the result can be shorter than the file list and its
    // positions need not match.
    if (f.empty() || has_npy_magic(f)) continue;
    TokenCache c;
    c.data = f;
    c.tokenizer = tokenizer;
    c.dir = TokenCache::default_dir(f, cache_dir);
    out.push_back(std::move(c));
  }
  return out;
}

void check_text_data(const std::vector<std::string>& files, const std::string& tokenizer,
                     const std::string& data_format, int64_t model_vocab, const std::string& model) {
  if (tokenizer.empty()) {
    for (const auto& f : files)
      if (is_jsonl_path(f)) throw UsageError(str_cat(f, " is JSON lines of text: give --tokenizer DIR to tokenize it"));
    return;
  }
  if (data_format != "auto")
    throw UsageError(
        str_cat("--data-format ", data_format, " reads raw token files; --tokenizer tokenizes text: give one of them"));
  const auto tok = text::Tokenizer::load(tokenizer);
  // A smaller tokenizer is fine: 32000 tokens fit a model of 32064, since every id stays below the
  // model's vocab_size.
  if (tok.vocab_size() > model_vocab)
    throw UsageError(str_cat("--tokenizer ", tokenizer, " has ", tok.vocab_size(), " tokens, more than the vocab_size ",
                             model_vocab, " of --model ", model));
}

void build_text_data(const std::vector<TokenCache>& caches) {
  for (const auto& c : caches) c.build([](const std::string& line) { std::cout << line << std::endl; });
}

// Every rank has to call this with the same cache settings and see the same directory, as the
// others learn of rank 0's result only through files there.
std::string token_file_on_rank(const TokenCache& cache) {
  if (core::parallel_state::get_rank() == 0) {
    cache.build(say0);
    say0(str_cat("data: ", cache.note()));
  } else {
    const char* t = std::getenv("VORLEN_TIMEOUT_S");
    // The variable can only lengthen the wait: 600 still gives 1800 s, 7200 gives 7200 s, and text
    // that is not a number counts as 0.
    cache.wait(std::max(1800, t ? std::atoi(t) : 0));
  }
  return cache.path();
}

}  // namespace vorlen::tools
