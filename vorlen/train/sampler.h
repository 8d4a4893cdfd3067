// Text generated from the current weights while a run trains: the prompt's encoding (a
// tokenizer, or bytes for a byte-level run), greedy decoding with the key/value cache
// (model/llama/generation), and the guard that leaves training exactly as it was.
//
//   SampleText text = SampleText::for_job(config);        // ValueError when nothing encodes text
//   std::vector<int64_t> ids = text.encode("Once upon");
//   std::vector<int64_t> next = sample_greedy(model, ids, 32, text.eos_ids());  // collective
//   std::cout << "Once upon" << text.decode(next);
//
// Decoding draws no random numbers, and the process's random state, the module's training mode
// and every gradient are as they were afterwards, so a run's losses are the same bit for bit
// with or without samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlen/train/config.h"

namespace vorlen::text {
class Tokenizer;
}
namespace vorlen::model::llama {
class LlamaForCausalLMPipe;
class LlamaConfig;
struct ModelLayout;
}  // namespace vorlen::model::llama
namespace vorlen::pipe {
class PipelineEngine;
}

namespace vorlen::train {

/// How sample text becomes token ids and back.
class SampleText {
 public:
  /// The run's text: its `tokenizer`, else the `model` directory's tokenizer.json or
  /// tokenizer.model, else bytes when `data` is read as bytes (`data_format` bytes, or a *.txt
  /// file without `tokenizer`). Throws ValueError naming the settings when none applies, and
  /// FormatError naming the file when a tokenizer cannot be read.
  static SampleText for_job(const JobConfig& config);
  /// Bytes: every byte one token.
  static SampleText bytes();

  /// The prompt's ids, the tokenizer's special tokens (bos) included.
  std::vector<int64_t> encode(const std::string& text) const;
  /// The text of generated ids; an id the tokenizer does not know (or one past 255 as bytes)
  /// is written <|id|>.
  std::string decode(const std::vector<int64_t>& ids) const;
  /// The tokens a sample stops at: the tokenizer's end-of-sequence token; none for bytes.
  const std::vector<int64_t>& eos_ids() const { return eos_; }
  /// "bytes" or "the tokenizer DIR|FILE".
  const std::string& description() const { return description_; }

 private:
  std::shared_ptr<const text::Tokenizer> tokenizer_;  // null: bytes
  std::vector<int64_t> eos_;
  std::string description_;
};

/// What sampling needs before any work, without a process group: a way to encode text, a
/// prompt that encodes to ids inside the model's vocabulary, and room for it and
/// `sample_tokens` new ones in the model's positions. No-op without `sample_every`. Throws
/// ValueError naming the settings.
void check_sampling(const JobConfig& config, const model::llama::LlamaConfig& model_config);

/// Up to `new_tokens` tokens after `prompt`, the most likely one at each position, from the
/// model's current weights (stopping after one of `eos`). Collective over the model's ranks
/// (every data-parallel replica generates the same). The process's random state, the module's
/// training mode and its gradients are left as they were.
///
/// With one model chunk per pipeline rank the key/value cache decodes. With several (virtual
/// stages) the cache cannot follow the chunks around the ranks, so each new token comes from
/// `engine`'s own forward-only schedule over the whole sequence so far (every micro-batch of
/// the schedule carries it; the first one's logits are read): the same tokens, at the cost of
/// a forward over the prompt and the tokens before, times the engine's micro-batches. `layout`
/// is the one the model was built with.
std::vector<int64_t> sample_greedy(model::llama::LlamaForCausalLMPipe& model, pipe::PipelineEngine& engine,
                                   const model::llama::ModelLayout& layout, const std::vector<int64_t>& prompt,
                                   int64_t new_tokens, const std::vector<int64_t>& eos);

}  // namespace vorlen::train
