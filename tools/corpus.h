// Text corpora turned into token files: the engine behind `vorlen tokenize` and the
// tokenized-data cache that `train --tokenizer` and `eval --tokenizer` read through.
//
// A corpus is a list of files. A file named *.jsonl holds one document per line (the string
// field `field` of the JSON object on that line; blank lines are skipped); any other file is
// one document. Each document is encoded alone, as Tokenizer::encode encodes it (the
// post-processor's bos/eos included), optionally followed by the eos id. The ids go to a 1-D
// .npy of the smallest unsigned dtype that holds the vocabulary, in corpus order.
//
// Encoding runs on a pool of threads over batches of about 256 KB of documents; a
// reader fills a bounded queue (two batches per thread) and the writer appends each batch's ids to the output's
// temporary file in order, so memory stays bounded by the queue (and the largest single
// document), not the corpus. The .npy header has a fixed length (the shape is padded) and is
// patched with the token count at the end; the file is renamed into place only when every
// document was encoded. Any error (bad JSON line, missing field, invalid UTF-8, unreadable
// file) names the file and line or byte offset, and leaves nothing under the output name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorlen/text/tokenizer.h"

namespace vorlen::tools {

struct CorpusOptions {
  /// The field of a JSONL line that holds the document's text.
  std::string field = "text";
  /// An eos id after each document (an error when the tokenizer has none).
  bool append_eos = false;
  /// Encoding threads; 0: one per CPU this process may run on.
  int threads = 0;
  /// Show a progress bar with MB/s on standard error.
  bool progress = true;
};

struct CorpusStats {
  int64_t documents = 0;
  int64_t tokens = 0;
  uint64_t bytes = 0;  // of the input files
  double seconds = 0;
  std::string dtype;  // "uint8", "uint16" or "uint32"
};

/// The numpy descriptor of the smallest unsigned type holding ids [0, vocab_size):
/// "|u1" up to 256, "<u2" up to 65536, "<u4" beyond.
std::string token_npy_descr(int64_t vocab_size);

/// True for a file read as JSON lines (its name ends in ".jsonl").
bool is_jsonl_path(const std::string& path);

/// Tokenizes `files` into the .npy `out` (atomically). Throws vorlen::ValueError or
/// FormatError naming the file and line or byte offset; `out` is then left as it was.
CorpusStats tokenize_corpus(const text::Tokenizer& tokenizer, const std::vector<std::string>& files,
                            const CorpusOptions& options, const std::string& out);

/// "tokenized 12 documents into 3,456 tokens (uint16) from 1.2 MB in 0.5 s, 2.4 MB/s".
std::string describe(const CorpusStats& stats);

/// Token data for a text or JSONL file tokenized with a tokenizer (directory or file),
/// kept in `dir` under a name made from both, with a record beside it (<name>.npy.json), and
/// reused while the record (paths, sizes and modification times of the data and the
/// tokenizer files, and the options) matches.
struct TokenCache {
  std::string data;       // the text file
  std::string tokenizer;  // directory or file
  std::string dir;        // where the token file and its record go (made when missing)
  CorpusOptions options;

  /// The cache directory of `data`: `cache_dir`/tokens when one is given, else
  /// .vorlen-tokens/ beside the data.
  static std::string default_dir(const std::string& data, const std::string& cache_dir);

  /// dir/<data name>.<tokenizer name>.<hash>.npy
  std::string path() const;
  /// True when the token file and its record are there and the record matches the inputs.
  bool valid() const;
  /// Tokenizes into path() unless valid(); returns true when it did. `say` gets the
  /// summary line. On failure the error is also written to <name>.npy.failed.
  bool build(const std::function<void(const std::string&)>& say) const;
  /// Waits until valid(), polling, at most `timeout_s` seconds; throws naming the data, the
  /// cache file and the time waited otherwise, or at once with the error of a build that
  /// failed (recorded as <name>.npy.failed) since this process started.
  void wait(int timeout_s) const;
  /// "corpus.txt tokenized with /models/tok: 12 documents, 3,456 tokens (uint16), in <path>"
  /// (the counts from the record, when there is one).
  std::string note() const;
};

/// True when `path` starts with the .npy magic (an unreadable file: false).
bool has_npy_magic(const std::string& path);

// `--tokenizer` of train and eval: the text given as data is tokenized first and the
// command reads the token file.

/// The caches of those of `files` (empty entries skipped) that are not .npy files; none
/// without a tokenizer.
std::vector<TokenCache> text_data_caches(const std::vector<std::string>& files, const std::string& tokenizer,
                                         const std::string& cache_dir);

/// Checks before any work: with a tokenizer, `data_format` must be "auto" and the tokenizer
/// must load and fit the model's `model_vocab`; without one, a *.jsonl file is refused with
/// a hint. Throws UsageError naming the flag.
void check_text_data(const std::vector<std::string>& files, const std::string& tokenizer,
                     const std::string& data_format, int64_t model_vocab, const std::string& model);

/// Tokenizes what is missing or stale, on every core of this process, printing a summary
/// line (the launcher, or a job of one process, before the run).
void build_text_data(const std::vector<TokenCache>& caches);

/// On every rank of a job: the token file of `cache`. Global rank 0 tokenizes it when it is
/// missing or stale and says where the data comes from; the others wait for it
/// (VORLEN_TIMEOUT_S seconds, at least 1800).
std::string token_file_on_rank(const TokenCache& cache);

}  // namespace vorlen::tools
