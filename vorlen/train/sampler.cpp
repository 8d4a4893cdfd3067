/*
 * Turns prompt text into token ids, decodes greedily from the model's current weights and turns
 * the new ids back into text, for samples taken during a training run. SampleText::for_job settles
 * the encoding once; encode and decode then branch on whether a tokenizer is held. check_sampling
 * runs the same encoding and limit checks ahead of time, so a bad prompt fails before any
 * training. sample_greedy chooses a decoder by the model's chunk count and puts the random state
 * and training mode back on both its return and its exception path.
 */
#include "vorlen/train/sampler.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <filesystem>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/generation/generation.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/text/tokenizer.h"

namespace vorlen::train {

namespace fs = std::filesystem;
namespace gen = model::llama::generation;

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap around for an s
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The training data is bytes: asked for, or a text file read as bytes (data.h).
bool data_is_bytes(const JobConfig& c) {
  const std::string& format = c.data.data_format();
  // "auto" means bytes only without a `tokenizer` and with a name ending in .txt; the match is
  // case-sensitive, so corpus.TXT does not count.
  return format == "bytes" || (format == "auto" && c.data.tokenizer().empty() && ends_with(c.data.data(), ".txt"));
}

// The process's random state, put back when the scope closes.
class RandomStateGuard {
 public:
  RandomStateGuard() {
    auto gen = at::detail::getDefaultCPUGenerator();
    // The default generator is shared by the whole process, so its mutex is held while the state
    // is read.
    std::lock_guard<std::mutex> lock(gen.mutex());
    state_ = gen.get_state();
  }
  ~RandomStateGuard() {
    auto gen = at::detail::getDefaultCPUGenerator();
    std::lock_guard<std::mutex> lock(gen.mutex());
    gen.set_state(state_);
  }
  // A copy would put the same state back a second time when it closed, rewinding any draws made in
  // between.
  RandomStateGuard(const RandomStateGuard&) = delete;
  RandomStateGuard& operator=(const RandomStateGuard&) = delete;

 private:
  at::Tensor state_;
};

}  // namespace

SampleText SampleText::bytes() {
  SampleText t;
  t.description_ = "bytes";
  return t;
}

SampleText SampleText::for_job(const JobConfig& c) {
  std::string path = c.data.tokenizer();
  std::error_code ec;
  // The directory is probed only when no `tokenizer` is set. The path becomes the directory, not
  // the file found there, so the loader also sees the files beside it.
  if (path.empty() && !c.model.model().empty())
    for (const char* name : {"tokenizer.json", "tokenizer.model"})
      if (fs::exists(fs::path(c.model.model()) / name, ec)) path = c.model.model();
  if (path.empty()) {
    // Reached only when no tokenizer was found, so one in the model directory takes precedence
    // over byte data.
    if (data_is_bytes(c)) return bytes();
    throw ValueError(str_cat("`sample_prompt` needs a tokenizer: give `tokenizer` (the `model` directory ",
                             c.model.model(), " has no tokenizer.json or tokenizer.model, and `data` ", c.data.data(),
                             " is not read as bytes)"));
  }
  SampleText t;
  t.tokenizer_ = std::make_shared<const text::Tokenizer>(text::Tokenizer::load(path));
  if (auto eos = t.tokenizer_->eos_id()) t.eos_.push_back(*eos);
  t.description_ = "the tokenizer " + path;
  return t;
}

std::vector<int64_t> SampleText::encode(const std::string& text) const {
  std::vector<int64_t> ids;
  if (!tokenizer_) {
    // Going through unsigned char keeps ids in 0..255: the byte 0xC3 becomes 195, not -61 where
    // char is signed.
    for (unsigned char ch : text) ids.push_back(ch);
    return ids;
  }
  for (text::TokenId id : tokenizer_->encode(text)) ids.push_back(id);
  return ids;
}

std::string SampleText::decode(const std::vector<int64_t>& ids) const {
  std::string out;
  if (!tokenizer_) {
    // The ids 72, 105, 300 give Hi<|300|>.
    for (int64_t id : ids) out += id >= 0 && id < 256 ? std::string(1, static_cast<char>(id)) : str_cat("<|", id, "|>");
    return out;
  }
  // Runs of ids the tokenizer knows decode together (a multi-byte character may span tokens).
  std::vector<text::TokenId> run;
  auto flush = [&] {
    if (!run.empty()) out += tokenizer_->decode(run);
    run.clear();
  };
  for (int64_t id : ids) {
    // The range test comes before the narrowing cast. With a vocabulary of 100, the ids 5, 6, 120,
    // 7 decode as the run {5, 6}, then <|120|>, then the run {7}.
    if (id >= 0 && id < tokenizer_->vocab_size()) {
      run.push_back(static_cast<text::TokenId>(id));
    } else {
      flush();
      out += str_cat("<|", id, "|>");
    }
  }
  // The last run has no unknown id after it to flush it.
  flush();
  return out;
}

void check_sampling(const JobConfig& c, const model::llama::LlamaConfig& config) {
  if (c.sample.sample_every() == 0) return;
  // Stays outside the try: the catch needs its description, and an error from for_job already
  // names the settings.
  const SampleText text = SampleText::for_job(c);
  std::vector<int64_t> ids;
  try {
    ids = text.encode(c.sample.sample_prompt());
    gen::check_prompts(config, {ids}, c.sample.sample_tokens());
  } catch (const std::exception& e) {
    throw ValueError(str_cat("`sample_prompt` (encoded with ", text.description(), "): ", e.what()));
  }
}

std::vector<int64_t> sample_greedy(model::llama::LlamaForCausalLMPipe& model, pipe::PipelineEngine& engine,
                                   const model::llama::ModelLayout& layout, const std::vector<int64_t>& prompt,
                                   int64_t new_tokens, const std::vector<int64_t>& eos) {
  RandomStateGuard random_state;
  // Read before decoding, so that whichever mode the caller had can be put back.
  const bool training = model.is_training();
  std::vector<int64_t> out;
  try {
    if (model.num_chunks() > 1) {
      const int64_t length = static_cast<int64_t>(prompt.size()) + new_tokens;
      out = gen::recompute_greedy(model, engine, layout, prompt, new_tokens, length, eos);
    } else {
      gen::GenerationOptions o;
      o.max_new_tokens = new_tokens;
      o.sampling.temperature = 0;
      o.eos_token_ids = eos;
      gen::CachedDecoder decoder(model);
      // One prompt goes in, so its tokens are the first and only entry.
      out = decoder.generate({prompt}, o).tokens.at(0);
    }
  } catch (...) {
    model.train(training);
    throw;
  }
  model.train(training);
  return out;
}

}  // namespace vorlen::train
