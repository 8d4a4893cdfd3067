/*
 * Builds model configs from a named shape or a config file, and fills fresh checkpoints for them.
 * Both kinds of config start from the same common fields, because the file path reuses the "tiny"
 * preset with its sizes removed. Writing a checkpoint runs the checks that can reject the request
 * first, then draws the weights in memory, stamps the config with them and writes both. The
 * weights depend on the order of the tensor table, since one random generator serves them all.
 */
#include "vorlen/model/llama/init.h"

#include <torch/torch.h>

#include "vorlen/common/errors.h"
#include "vorlen/core/torch_error.h"
#include "vorlen/model/llama/config/supported.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/memory_estimate.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::model::llama {

using nlohmann::json;

const std::vector<std::pair<std::string, std::string>>& preset_shapes() {
  // Built once and returned by reference. The names here also feed the error message of
  // preset_config, so a new preset needs an entry here and a branch there.
  static const std::vector<std::pair<std::string, std::string>> shapes = {
      {"tiny", "4 layers, hidden 256, byte-level vocabulary of 256"},
      {"small", "8 layers, hidden 512, vocabulary 8192"},
      {"1b", "the shape of Llama-3.2-1B: 16 layers, hidden 2048, 32 heads (8 kv), vocabulary 128256, tied"},
      {"8b", "the shape of Llama-3.1-8B: 32 layers, hidden 4096, 32 heads (8 kv), vocabulary 128256"}};
  return shapes;
}

LlamaConfig preset_config(const std::string& name, const std::string& dtype) {
  nlohmann::json j = {
      {"architectures", {"LlamaForCausalLM"}},
      {"model_type", "llama"},
      {"hidden_act", "silu"},
      {"rms_norm_eps", 1e-5},
      {"rope_theta", 10000.0},
      {"rope_scaling", nullptr},
      {"initializer_range", 0.02},
      {"attention_bias", false},
      {"attention_dropout", 0.0},
      {"mlp_bias", false},
      {"tie_word_embeddings", false},
      {"use_cache", true},
      {"pretraining_tp", 1},
      {"torch_dtype", dtype},
      {"bos_token_id", 1},
      {"eos_token_id", 2},
  };
  // Llama 3's: rope base 500000 with its long-context scaling, its tokenizer's special ids.
  const nlohmann::json llama3 = {{"rope_theta", 500000.0},  {"max_position_embeddings", 131072},
                                 {"bos_token_id", 128000},  {"eos_token_id", 128001},
                                 {"vocab_size", 128256},    {"num_attention_heads", 32},
                                 {"num_key_value_heads", 8}};
  // Only the factor differs between the two large shapes: 32 for "1b" and 8 for "8b".
  auto rope = [](double factor) {
    return nlohmann::json{{"rope_type", "llama3"},
                          {"factor", factor},
                          {"low_freq_factor", 1.0},
                          {"high_freq_factor", 4.0},
                          {"original_max_position_embeddings", 8192}};
  };
  if (name == "tiny") {
    j.update({{"hidden_size", 256},
              {"intermediate_size", 688},
              {"num_attention_heads", 8},
              {"num_key_value_heads", 4},
              {"num_hidden_layers", 4},
              {"vocab_size", 256},
              {"max_position_embeddings", 1024}});
  } else if (name == "small") {
    j.update({{"hidden_size", 512},
              {"intermediate_size", 1376},
              {"num_attention_heads", 8},
              {"num_key_value_heads", 4},
              {"num_hidden_layers", 8},
              {"vocab_size", 8192},
              {"max_position_embeddings", 2048}});
  } else if (name == "1b") {
    // The shared Llama 3 fields go in before the sizes. Each update overwrites keys already
    // present, so rope_theta goes from 10000 to 500000 here, and the next update can still replace
    // anything this one set.
    j.update(llama3);
    j.update({{"hidden_size", 2048},
              {"intermediate_size", 8192},
              {"num_hidden_layers", 16},
              {"head_dim", 64},
              {"tie_word_embeddings", true},
              {"rope_scaling", rope(32.0)}});
  } else if (name == "8b") {
    j.update(llama3);
    j.update({{"hidden_size", 4096},
              {"intermediate_size", 14336},
              {"num_hidden_layers", 32},
              {"head_dim", 128},
              {"rope_scaling", rope(8.0)}});
  } else {
    std::string names;
    for (const auto& [n, what] : preset_shapes()) names += (names.empty() ? "" : ", ") + n;
    throw ValueError(str_cat("unknown preset '", name, "' (expected one of ", names, ")"));
  }
  return LlamaConfig(j);
}

void set_vocabulary(LlamaConfig& config, int64_t vocab_size, std::optional<int64_t> bos, std::optional<int64_t> eos) {
  // Checked before the first set, so a rejected size leaves the config as it was.
  if (vocab_size <= 0) throw ValueError(str_cat("vocab_size must be positive, got ", vocab_size));
  config.set("vocab_size", vocab_size);
  if (bos) config.set("bos_token_id", *bos);
  if (eos) config.set("eos_token_id", *eos);
}

namespace {

// Fields every written config carries besides the sizes: a preset's, without its sizes.
json base_fields() {
  // A size left in this record would silently stand in for one that a config file omits, for
  // instance a vocabulary of 256. The "tiny" preset sets no head_dim, so there is none to erase.
  json fields = preset_config("tiny").json();
  for (const char* key : {"hidden_size", "intermediate_size", "num_attention_heads", "num_key_value_heads",
                          "num_hidden_layers", "vocab_size", "max_position_embeddings"})
    fields.erase(key);
  return fields;
}

}  // namespace

// A config file's fields over Hugging Face's own defaults (what its LlamaConfig would hold
// for an omitted field), with the sizes required rather than defaulted to a 7B model.
LlamaConfig config_from_file(const std::string& path) {
  const LlamaConfig file = read_checked_config(path);
  json fields = base_fields();
  // These three take what the file's config reports for them, which also covers a file that leaves
  // them out; without this, rms_norm_eps would stay at the preset's 1e-5. The loop below then lays
  // the file's own fields on top, so a value written in the file wins over everything set before
  // it, and fields unknown to the presets are carried along.
  fields["rms_norm_eps"] = file.rms_norm_eps();
  fields["max_position_embeddings"] = file.max_position_embeddings();
  fields["num_key_value_heads"] = file.num_key_value_heads();
  for (const auto& [k, v] : file.json().items()) fields[k] = v;
  LlamaConfig config(fields);
  config.set_source(path);
  return config;
}

void check_fresh_config(const LlamaConfig& c, const std::string& source) {
  check_supported(c, source);  // sizes within their ceilings first
  // For example, hidden_size 4096 with 32 heads gives 128 per head and passes, while 100 with 8
  // heads leaves a remainder of 4 and throws. An explicit head_dim lifts the requirement.
  if (!c.has("head_dim") && c.hidden_size() % c.num_attention_heads() != 0)
    throw ValueError(str_cat(source, ": hidden_size ", c.hidden_size(), " is not a multiple of num_attention_heads ",
                             c.num_attention_heads(), " (and no head_dim is given)"));
}

// Tensors in checkpoint key order: normal(0, initializer_range) drawn in that order from
// one generator, ones for norms, zeros for biases.
io::TensorDict init_weights(const LlamaConfig& c, uint64_t seed, c10::ScalarType dtype) {
  // Each normal draw advances this generator, while ones and zeros leave it alone. Reordering the
  // random tensors, or adding one in the middle, therefore changes the weights of those after it
  // for the same seed.
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  const auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
  io::TensorDict out;
  for (const auto& tensor : llama_tensors(c)) {
    const std::string& name = tensor.name;
    // The kind of tensor is told from its name alone, and the "norm" test comes first, so a name
    // holding both "norm" and ".bias" would get ones.
    at::Tensor t;
    // A tied config's tensors hold no lm_head.weight: the head is the embedding.
    if (name.find("norm") != std::string::npos)
      t = torch::ones(tensor.shape, f32);
    else if (name.find(".bias") != std::string::npos)
      t = torch::zeros(tensor.shape, f32);
    else
      t = at::normal(0.0, c.initializer_range(), tensor.shape, gen, f32);
    // Values are drawn in float32 and converted only here, so a seed gives the same draws for
    // every dtype, up to the rounding of the conversion.
    out.insert(name, t.to(dtype));
  }
  return out;
}

int64_t write_fresh_checkpoint(const std::string& dir, LlamaConfig config, const std::string& source, uint64_t seed,
                               c10::ScalarType dtype, int64_t max_shard_size) {
  check_fresh_config(config, source);
  check_output_dir(dir);  // before spending time on the weights
  // The second argument is the bytes per element, for example 4 for float32 and 2 for bfloat16.
  check_checkpoint_memory(config, static_cast<double>(c10::elementSize(dtype)), "init from " + source);
  const io::TensorDict tensors = core::with_operation(str_cat("initialising the weights of ", source),
                                                      [&] { return init_weights(config, seed, dtype); });
  // Stamping needs the finished tensors and must come before the write, which puts this config on
  // disk.
  config.stamp_written(dir, tensors);
  core::with_operation(str_cat("writing ", dir), [&] { write_hf_checkpoint(dir, config, tensors, max_shard_size); });
  int64_t params = 0;
  // Counts elements, not bytes. A tied head adds nothing, as the tensor table has no entry for it.
  for (const auto& item : tensors) params += item.value().numel();
  return params;
}

}  // namespace vorlen::model::llama
