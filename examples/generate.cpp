// Continues a prompt with a Llama model, on the installed library alone:
//
//   generate MODEL_DIR "prompt text" [NEW_TOKENS]
//
// MODEL_DIR is a Hugging Face checkpoint (one `vorlen merge` wrote, or a fresh `vorlen init`).
// With its tokenizer the prompt is encoded and the continuation decoded; without one (the
// tiny preset is byte-level) the prompt's bytes are the tokens. Greedy decoding with a
// key/value cache, on one process or the ranks of a job (pipeline stages pass each step on).
#include <filesystem>
#include <iostream>

#include "vorlen/vorlen.h"

namespace ps = vorlen::core::parallel_state;
namespace llama = vorlen::model::llama;
namespace gen = vorlen::model::llama::generation;

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: generate MODEL_DIR \"prompt\" [NEW_TOKENS]\n";
    return 2;
  }
  ps::init_distributed(ps::options_from_env());
  const std::string dir = argv[1], prompt = argv[2];
  const int64_t new_tokens = argc > 3 ? std::stoll(argv[3]) : 32;
  const bool has_tokenizer =
      std::filesystem::exists(dir + "/tokenizer.json") || std::filesystem::exists(dir + "/tokenizer.model");

  std::vector<int64_t> ids;
  std::optional<vorlen::text::Tokenizer> tok;
  if (has_tokenizer) {
    tok = vorlen::text::Tokenizer::load(dir);
    for (auto id : tok->encode(prompt)) ids.push_back(id);
  } else {
    for (unsigned char ch : prompt) ids.push_back(ch);
  }

  // The model at one stage per process (pp = the world), sized for prompt + new tokens.
  auto layout = llama::ModelLayout().pp(ps::get_world_size()).micro_batch(1);
  layout.seq_len(static_cast<int64_t>(ids.size()) + new_tokens);
  auto model = llama::build_pretrained(layout, dir);

  gen::CachedDecoder decoder(*model);
  gen::GenerationOptions o;
  o.max_new_tokens = new_tokens;
  o.sampling.temperature = 0;  // greedy
  o.eos_token_ids = gen::model_eos_token_ids(dir);
  const gen::GenerationResult r = decoder.generate({ids}, o);

  if (ps::get_rank() == 0) {
    std::cout << "ids";
    for (auto id : r.tokens[0]) std::cout << " " << id;
    std::cout << "\n";
    if (tok)
      std::cout << "text " << prompt
                << tok->decode(std::vector<vorlen::text::TokenId>(r.tokens[0].begin(), r.tokens[0].end())) << "\n";
    std::cout << "prefill " << r.prefill_seconds << " s, decode " << r.decode_seconds << " s\n";
  }
  ps::destroy_distributed();
  return 0;
} catch (const std::exception& e) {
  std::cerr << "generate: " << e.what() << "\n";
  return 1;
}
