// Text data for training and evaluation, tokenized once and kept: a token file per (text file,
// tokenizer) in a cache directory, reused while neither changed. On a job of several ranks,
// global rank 0 tokenizes and the others wait for it in the job's collectives (a thread of rank
// 0 takes part in one every second while it works, so a wait lasts as long as the work and no
// longer; a rank 0 that dies ends the wait at once).
//
//   for (const auto& cache : text_data_caches({"corpus.jsonl"}, "/models/tok", ""))
//     path = token_file_on_ranks(cache, say);   // every rank: the .npy to train on
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorlen/train/config.h"
#include "vorlen/train/corpus.h"

namespace vorlen::train {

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
  /// Tokenizes into path() unless valid(); returns true when it did. `say` gets the summary
  /// line.
  bool build(const std::function<void(const std::string&)>& say) const;
  /// "corpus.txt tokenized with /models/tok: 12 documents, 3,456 tokens (uint16), in <path>"
  /// (the counts from the record, when there is one).
  std::string note() const;
};

/// The files a tokenizer given as a directory (its tokenizer.json, tokenizer.model and
/// tokenizer_config.json, those that exist) or as a file (that file) is read from.
std::vector<std::string> tokenizer_files(const std::string& tokenizer);

/// How `data` asks for its text to be tokenized: its `field` and `append_eos`.
CorpusOptions corpus_options(const DataConfig& data);

/// The caches of those of `files` (empty entries skipped) that are not .npy files, tokenized
/// with `options`; none without a tokenizer.
std::vector<TokenCache> text_data_caches(const std::vector<std::string>& files, const std::string& tokenizer,
                                         const std::string& cache_dir, const CorpusOptions& options);

/// Checks before any work: with a tokenizer, `data_format` must be "auto" and the tokenizer
/// must load and fit the model's `model_vocab` (`options` are checked when the tokens are
/// made: a tokenizer without an eos token joins documents with nothing between); without
/// one, a *.jsonl file is refused with a hint. Throws ValueError naming the settings.
void check_text_data(const std::vector<std::string>& files, const std::string& tokenizer,
                     const std::string& data_format, int64_t model_vocab, const std::string& model,
                     const CorpusOptions& options);

/// Collective over the world: the token file of `cache` on every rank. Global rank 0
/// tokenizes it when it is missing or stale and says where the data comes from (`say`); the
/// others wait in collectives. Throws on every rank when rank 0 failed (with its error), and
/// on a rank that does not see the file rank 0 made (a cache directory not shared by every
/// rank), naming it.
std::string token_file_on_ranks(const TokenCache& cache, const std::function<void(const std::string&)>& say);

}  // namespace vorlen::train
