// vorlen init: a freshly initialised Llama as a Hugging Face checkpoint, from a preset or a
// config file. Projections and embeddings are drawn from normal(0, initializer_range) with
// one generator seeded by --seed and consumed in checkpoint key order, so a seed always
// gives the same weights; norms are ones and biases zeros.
#include <torch/torch.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/flags.h"
#include "tools/hf_checkpoint.h"
#include "tools/presets.h"
#include "vorlen/common/errors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/supported.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::tools {
namespace {

using model::llama::LlamaConfig;
using nlohmann::json;

const char* kUsage =
    "usage: vorlen init (--preset tiny|small | --config FILE) --out DIR [options]\n"
    "Writes a freshly initialised Llama as a Hugging Face checkpoint (config.json + safetensors).\n"
    "  --preset NAME          tiny (4 layers, hidden 256, byte-level vocabulary of 256) or\n"
    "                         small (8 layers, hidden 512, vocabulary 8192)\n"
    "  --config FILE          a Hugging Face Llama config.json instead of a preset; must give\n"
    "                         hidden_size, intermediate_size, num_hidden_layers,\n"
    "                         num_attention_heads and vocab_size\n"
    "  --out DIR              output directory (absent or empty)\n"
    "  --seed N               seed of the weights (default 0)\n"
    "  --dtype TYPE           float32 (default) or bfloat16\n"
    "  --max-shard-size SIZE  shard the weights above this size (default 5GB)\n";

// Fields every written config carries besides the sizes: a preset's, without its sizes.
json base_fields() {
  json fields = preset_config("tiny").json();
  for (const char* key : {"hidden_size", "intermediate_size", "num_attention_heads", "num_key_value_heads",
                          "num_hidden_layers", "vocab_size", "max_position_embeddings"})
    fields.erase(key);
  return fields;
}

// A config file's fields over Hugging Face's own defaults (what its LlamaConfig would hold
// for an omitted field), with the sizes required rather than defaulted to a 7B model.
json config_file_fields(const std::string& path) {
  LlamaConfig file = LlamaConfig::from_json_file(path);
  for (const char* key : {"hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads", "vocab_size"})
    if (!file.has(key)) throw ValueError(str_cat(path, ": missing required field \"", key, "\""));
  json fields = base_fields();
  fields["rms_norm_eps"] = file.rms_norm_eps();
  fields["max_position_embeddings"] = file.max_position_embeddings();
  fields["num_key_value_heads"] = file.num_key_value_heads();
  for (const auto& [k, v] : file.json().items()) fields[k] = v;
  return fields;
}

void validate(const LlamaConfig& c, const std::string& source) {
  auto positive = [&](const char* key, int64_t v) {
    if (v <= 0) throw ValueError(str_cat(source, ": ", key, " must be positive, got ", v));
  };
  positive("hidden_size", c.hidden_size());
  positive("intermediate_size", c.intermediate_size());
  positive("num_hidden_layers", c.num_hidden_layers());
  positive("num_attention_heads", c.num_attention_heads());
  positive("num_key_value_heads", c.num_key_value_heads());
  positive("vocab_size", c.vocab_size());
  if (!c.has("head_dim") && c.hidden_size() % c.num_attention_heads() != 0)
    throw ValueError(str_cat(source, ": hidden_size ", c.hidden_size(), " is not a multiple of num_attention_heads ",
                             c.num_attention_heads(), " (and no head_dim is given)"));
  model::llama::check_supported(c, source);
}

// Tensors in checkpoint key order: normal(0, initializer_range) drawn in that order from
// one generator, ones for norms, zeros for biases.
io::TensorDict init_weights(const LlamaConfig& c, uint64_t seed, c10::ScalarType dtype) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  const auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
  io::TensorDict out;
  for (const auto& tensor : model::llama::llama_tensors(c)) {
    const std::string& name = tensor.name;
    at::Tensor t;
    // A tied config's tensors hold no lm_head.weight: the head is the embedding.
    if (name.find("norm") != std::string::npos)
      t = torch::ones(tensor.shape, f32);
    else if (name.find(".bias") != std::string::npos)
      t = torch::zeros(tensor.shape, f32);
    else
      t = at::normal(0.0, c.initializer_range(), tensor.shape, gen, f32);
    out.insert(name, t.to(dtype));
  }
  return out;
}

}  // namespace

int cmd_init(const Args& args) {
  Flags flags(args, {"preset", "config", "out", "seed", "dtype", "max-shard-size"}, {"help"});
  if (flags.on("help")) {
    std::cout << kUsage;
    return 0;
  }
  if (!flags.positional().empty()) throw UsageError("unexpected argument '" + flags.positional()[0] + "'");
  if (flags.has("preset") == flags.has("config")) throw UsageError("give exactly one of --preset and --config");
  const std::string out_dir = flags.str("out");
  const int64_t seed = flags.integer("seed", 0);
  if (seed < 0) throw UsageError("flag --seed must be non-negative, got " + std::to_string(seed));
  // A config file's own torch_dtype is the default when it names a supported one.
  std::string default_dtype = "float32";
  if (flags.has("config")) {
    const LlamaConfig file = LlamaConfig::from_json_file(flags.str("config"));
    if (file.get_or<std::string>("torch_dtype", "") == "bfloat16") default_dtype = "bfloat16";
  }
  const std::string dtype_name = flags.str("dtype", default_dtype);
  c10::ScalarType dtype;
  if (dtype_name == "float32")
    dtype = torch::kFloat32;
  else if (dtype_name == "bfloat16")
    dtype = torch::kBFloat16;
  else
    throw UsageError("flag --dtype expects float32 or bfloat16, got '" + dtype_name + "'");
  const int64_t max_shard =
      flags.has("max-shard-size") ? parse_size(flags.str("max-shard-size")) : kDefaultMaxShardSize;

  json fields;
  std::string source;
  if (flags.has("preset")) {
    fields = preset_config(flags.str("preset")).json();
    source = "preset " + flags.str("preset");
  } else {
    source = flags.str("config");
    fields = config_file_fields(source);
  }
  LlamaConfig config(fields);
  validate(config, source);
  check_output_dir(out_dir);  // before spending time on the weights

  const io::TensorDict tensors = init_weights(config, static_cast<uint64_t>(seed), dtype);
  config.stamp_written(out_dir, tensors);
  write_hf_checkpoint(out_dir, config, tensors, max_shard);
  int64_t params = 0;
  for (const auto& item : tensors) params += item.value().numel();
  std::cout << "wrote " << out_dir << ": " << params << " parameters, " << dtype_name << ", seed " << seed << "\n";
  return 0;
}

}  // namespace vorlen::tools
