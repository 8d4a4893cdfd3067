/*
 * Tokenizes text files into .npy token files and reuses them for as long as a JSON record of their
 * inputs still matches. TokenCache::path derives the file name from the input paths and options,
 * valid compares the record with the inputs as they are now, and build writes the token file first
 * and its record last. text_data_caches picks the files that need this, and check_text_data tests
 * the settings without tokenizing anything. token_file_on_ranks has rank 0 build while the others
 * wait, then makes every rank confirm that it sees the result.
 */
#include "vorlen/train/token_cache.h"

#include <ATen/ATen.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "vorlen/common/errors.h"
#include "vorlen/common/format.h"
#include "vorlen/common/json_text.h"
#include "vorlen/common/utf8.h"
#include "vorlen/common/xxh64.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/rank0_work.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/manifest.h"
#include "vorlen/io/paths.h"
#include "vorlen/io/read_file.h"
#include "vorlen/text/tokenizer.h"
#include "vorlen/train/instruction_data.h"

namespace vorlen::train {

namespace fs = std::filesystem;
namespace ps = core::parallel_state;

namespace {

// The record is a few hundred bytes.
constexpr io::JsonLimits kRecordJson{"token cache record", uint64_t(1) << 20, 16};

// Identifies a file by path, size and modification time without reading its contents, so checking
// a large corpus costs one stat call.
nlohmann::json file_record(const std::string& path) {
  struct stat st {};
  std::error_code ec;
  // As the record file will hold it, so that a path that is not UTF-8 compares equal to itself.
  const std::string abs = escape_invalid_utf8(fs::absolute(path, ec).lexically_normal().string());
  // A missing file gets a record of its own shape, so comparing it with the record of an existing
  // file gives a mismatch, not an exception.
  if (::stat(path.c_str(), &st) != 0) return {{"path", abs}, {"missing", true}};
  // Seconds and nanoseconds join into one integer: 5 s and 20 ns become 5000000020.
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return {{"path", abs}, {"size", int64_t(st.st_size)}, {"mtime_ns", mtime_ns}};
}

// What the cached token file was made from; it is reused while this stays the same.
nlohmann::json inputs_record(const TokenCache& c) {
  nlohmann::json tok = nlohmann::json::array();
  // tokenizer_files lists names in a fixed order, so unchanged files give equal arrays. A
  // tokenizer_config.json added later makes the array longer and the cache stale.
  for (const auto& f : tokenizer_files(c.tokenizer)) tok.push_back(file_record(f));
  return {{"data", file_record(c.data)},
          {"tokenizer", tok},
          {"field", c.options.field},
          {"append_eos", c.options.append_eos}};
}

std::string record_path(const std::string& npy) { return npy + ".json"; }
}  // namespace

std::vector<std::string> tokenizer_files(const std::string& tokenizer) {
  std::error_code ec;
  // A path that does not exist is also returned as a file; file_record then marks it missing.
  if (!fs::is_directory(tokenizer, ec)) return {tokenizer};
  std::vector<std::string> out;
  for (const char* name : {"tokenizer.json", "tokenizer.model", "tokenizer_config.json"}) {
    const fs::path p = fs::path(tokenizer) / name;
    if (fs::exists(p, ec)) out.push_back(p.string());
  }
  return out;
}

std::string TokenCache::path() const {
  std::error_code ec;
  // Absolute and normalized, so that ./corpus.txt and corpus.txt lead to the same cache name.
  const fs::path data_abs = fs::absolute(data, ec).lexically_normal();
  fs::path tok_abs = fs::absolute(tokenizer, ec).lexically_normal();
  // "/models/tok/" has an empty last component. Its parent path is /models/tok, so both spellings
  // give the same key and the tokenizer's name still shows in the file name.
  if (tok_abs.filename().empty()) tok_abs = tok_abs.parent_path();
  // The NUL between fields keeps them apart: without it "a" followed by "bc" and "ab" followed by
  // "c" would make the same key. No path can contain a NUL.
  const std::string key =
      str_cat(data_abs.string(), '\0', tok_abs.string(), '\0', options.field, '\0', options.append_eos ? 1 : 0);
  const std::string hash = hex64(xxh64(key)).substr(4);  // 48 bits
  // The two names are there for people; the hash tells apart files of the same name in different
  // directories or with different options.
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
    // The size catches a token file cut short: if the record says 8128 bytes and the file has
    // 4096, it is made again. ec is tested after file_size has set it.
    return record["output_size"].get<uint64_t>() == fs::file_size(npy, ec) && !ec;
  } catch (const std::exception&) {
    // An unreadable or malformed record counts as stale, so build replaces it instead of failing.
    return false;
  }
}

bool TokenCache::build(const std::function<void(const std::string&)>& say) const {
  if (valid()) return false;
  const std::string npy = path();
  // Taken before the tokenizer loads. Taken afterwards, it could describe files edited during the
  // work, and tokens from the old contents would then pass as current.
  const auto before = inputs_record(*this);
  const auto tok = text::Tokenizer::load(tokenizer);
  io::make_dirs((fs::path(npy).parent_path()).string());
  // A tokenizer without an eos token has nothing to end a document with: they are joined.
  CorpusOptions o = options;
  // Only the copy changes. path() and inputs_record() keep using the options as asked for, so the
  // next valid() compares like with like.
  if (o.append_eos && !tok.eos_id()) {
    o.append_eos = false;
    if (say)
      say(str_cat(data, ": the tokenizer ", tokenizer,
                  " has no eos token: documents follow each other with nothing between"));
  }
  const CorpusStats stats = tokenize_corpus(tok, {data}, o, npy);
  std::error_code ec;
  // The tokens may mix old and new contents, so the file is removed and no record is written for
  // it.
  if (inputs_record(*this) != before) {
    fs::remove(npy, ec);
    throw ValueError(str_cat(data, " or the tokenizer ", tokenizer, " changed while it was being tokenized"));
  }
  const nlohmann::json record = {
      {"format", "vorlen-token-cache"},       {"version", 1},           {"inputs", before},
      {"documents", stats.documents},         {"tokens", stats.tokens}, {"dtype", stats.dtype},
      {"output_size", fs::file_size(npy, ec)}};
  // A first build stopped before this line leaves a token file with no record, which valid()
  // rejects, so the next run tokenizes again.
  io::write_file_atomic(record_path(npy), json_dump(record, 1) + "\n");
  if (say) say(str_cat(data, ": ", describe(stats), " -> ", npy));
  return true;
}

std::string TokenCache::default_dir(const std::string& data, const std::string& cache_dir) {
  if (!cache_dir.empty()) return (fs::path(cache_dir) / "tokens").string();
  std::error_code ec;
  // Made absolute first, so that a bare name such as corpus.txt yields its directory's full path
  // instead of an empty parent.
  return (fs::absolute(data, ec).lexically_normal().parent_path() / ".vorlen-tokens").string();
}

bool has_npy_magic(const std::string& path) {
  try {
    io::ReadFile f(path, path);
    char magic[6] = {};
    // Goes by the first six bytes, not the extension. A file that is shorter or cannot be opened
    // counts as not .npy.
    return f.read_some(magic, sizeof magic, 0) == sizeof magic && std::memcmp(magic, "\x93NUMPY", 6) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string TokenCache::note() const {
  std::string counts;
  try {
    const auto r = io::read_json_file(record_path(path()), kRecordJson);
    // Assigned in one piece, so a record lacking one of the fields leaves the counts out
    // altogether.
    counts = str_cat(": ", grouped(r.at("documents").get<int64_t>()), " documents, ",
                     grouped(r.at("tokens").get<int64_t>()), " tokens (", r.at("dtype").get<std::string>(), ")");
  } catch (const std::exception&) {
  }
  return str_cat(data, " tokenized with ", tokenizer, counts, ", in ", path());
}

// ---------------------------------------------------------------------------------------
// Text data of train and eval.

CorpusOptions corpus_options(const DataConfig& data) {
  CorpusOptions o;
  o.field = data.field();
  o.append_eos = data.append_eos();
  return o;
}

std::vector<TokenCache> text_data_caches(const std::vector<std::string>& files, const std::string& tokenizer,
                                         const std::string& cache_dir, const CorpusOptions& options) {
  std::vector<TokenCache> out;
  if (tokenizer.empty()) return out;
  for (const auto& f : files) {
    // Token ids need no tokenizing; instruction records are tokenized with their chat format
    // when the trainer lays them out.
    if (f.empty() || has_npy_magic(f) || is_instruction_jsonl(f)) continue;
    TokenCache c;
    c.data = f;
    c.tokenizer = tokenizer;
    // Worked out per file: without a `cache_dir`, files from two directories get a cache directory
    // each.
    c.dir = TokenCache::default_dir(f, cache_dir);
    // These are the two options that path() and inputs_record() take into account.
    c.options.field = options.field;
    c.options.append_eos = options.append_eos;
    out.push_back(std::move(c));
  }
  return out;
}

void check_text_data(const std::vector<std::string>& files, const std::string& tokenizer,
                     const std::string& data_format, int64_t model_vocab, const std::string& model,
                     const CorpusOptions& options) {
  if (tokenizer.empty()) {
    for (const auto& f : files)
      if (is_jsonl_path(f)) throw ValueError(str_cat(f, " is JSON lines of text: give `tokenizer` DIR to tokenize it"));
    return;
  }
  if (data_format != "auto")
    throw ValueError(
        str_cat("`data_format` ", data_format, " reads raw token files; `tokenizer` tokenizes text: give one of them"));
  const auto tok = text::Tokenizer::load(tokenizer);
  // A model vocabulary larger than the tokenizer's is accepted, such as 32064 against 32000. The
  // other way round, the tokenizer could produce ids the model has no entry for.
  if (tok.vocab_size() > model_vocab)
    throw ValueError(str_cat("`tokenizer` ", tokenizer, " has ", tok.vocab_size(), " tokens, more than the vocab_size ",
                             model_vocab, " of `model` ", model));
}

std::string token_file_on_ranks(const TokenCache& cache, const std::function<void(const std::string&)>& say) {
  auto world = ps::get_world_group();
  // One document may take minutes: the others wait for rank 0 as long as it works.
  const std::string error = core::run_on_rank0([&] {
    cache.build(say);
    // build speaks only when it tokenizes; this line reports the data's origin on a reused cache
    // too.
    if (say) say(str_cat("data: ", cache.note()));
  });
  // Every rank gets the error text. Rank 0 throws it as its own error and the others as a peer's,
  // which keeps the cause apart from its consequences.
  if (!error.empty()) {
    if (ps::get_rank() == 0) throw ValueError(error);
    throw PeerFailure(str_cat("rank 0 failed to tokenize ", cache.data, ": ", error));
  }
  const bool here = cache.valid();
  // A rank that sees nothing must still enter this collective before it throws, or the others
  // would wait for it here.
  if (!world->all_true(here)) {
    if (!here)
      throw ValueError(str_cat("rank ", ps::get_rank(), " does not see ", cache.path(), ", which rank 0 tokenized ",
                               cache.data, " into: the cache directory must be shared by every rank"));
    throw PeerFailure(str_cat("another rank does not see the tokens of ", cache.data, " in ", cache.path()));
  }
  return cache.path();
}

}  // namespace vorlen::train
