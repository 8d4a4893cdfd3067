// Text corpora turned into token files: the engine behind `vorlen tokenize` and the
// tokenized-data cache (token_cache.h) that training and evaluation read text through.
//
// A corpus is a list of files. A file named *.jsonl holds one document per line (the string
// field `field` of the JSON object on that line; blank lines are skipped); any other file is
// one document. Each document is encoded alone, as Tokenizer::encode encodes it (the
// post-processor's bos/eos included), optionally ended by the eos id (appended unless the
// post-processor already ended it with one), which keeps documents apart. The ids go to a 1-D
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
#include <string>
#include <vector>

#include "vorlen/text/tokenizer.h"

namespace vorlen::train {

struct CorpusOptions {
  /// The field of a JSONL line that holds the document's text.
  std::string field = "text";
  /// Each document ended by the eos id (an error when the tokenizer has none).
  bool append_eos = false;
  /// Encoding threads; 0: one per CPU this process may run on.
  int threads = 0;
  /// Show a progress bar with MB/s on standard error (io::ProgressBar).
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

/// True when `path` starts with the .npy magic (an unreadable file: false).
bool has_npy_magic(const std::string& path);

}  // namespace vorlen::train
