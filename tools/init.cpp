// vorlen init: a freshly initialised Llama as a Hugging Face checkpoint, from a preset or a
// config file (vorlen/model/llama/init.h builds the config and the weights).
#include <iostream>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/options.h"
#include "vorlen/common/errors.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/init.h"

namespace vorlen::tools {
namespace {

namespace llama = model::llama;

struct InitOptions {
  std::string preset;
  std::string config;
  std::string out;
  uint64_t seed = 0;
  std::string dtype;  // empty: float32, or the config file's torch_dtype when that is bfloat16
  std::string max_shard_size = "5GB";
};

const OptionTable<InitOptions>& init_options() {
  static const OptionTable<InitOptions> table = [] {
    using O = InitOptions;
    OptionTable<O> t("vorlen init (--preset tiny|small | --config FILE) --out DIR [options]",
                     "Writes a freshly initialised Llama as a Hugging Face checkpoint (config.json + safetensors).");
    t.value("preset", &O::preset, "NAME",
            "tiny (4 layers, hidden 256, byte-level vocabulary of 256) or small (8 layers, hidden 512, vocabulary "
            "8192)")
        .default_text("none");
    t.value("config", &O::config, "FILE",
            "a Hugging Face Llama config.json instead of a preset; must give hidden_size, intermediate_size, "
            "num_hidden_layers, num_attention_heads and vocab_size")
        .default_text("none");
    t.value("out", &O::out, "DIR", "output directory (absent or empty)").required();
    t.value("seed", &O::seed, "N", "seed of the weights");
    t.value("dtype", &O::dtype, "float32|bfloat16", "dtype of the weights")
        .choices({{"float32", ""}, {"bfloat16", ""}})
        .default_text("float32, or the config file's torch_dtype when it is bfloat16");
    t.value("max-shard-size", &O::max_shard_size, "SIZE", "shard the weights above this size (B, KB, MB, GB, GiB)");
    return t;
  }();
  return table;
}

}  // namespace

int cmd_init(const Args& args) {
  const auto& table = init_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const InitOptions o = table.parse(args);
  if (o.preset.empty() == o.config.empty()) throw UsageError("give exactly one of --preset and --config");
  check_input_path("config", o.config, false);
  const int64_t max_shard = parse_size(o.max_shard_size);
  llama::LlamaConfig config;
  std::string source;
  if (!o.preset.empty()) {
    try {
      config = llama::preset_config(o.preset);
    } catch (const ValueError& e) {
      throw UsageError(e.what());
    }
    source = "preset " + o.preset;
  } else {
    config = llama::config_from_file(o.config);
    source = o.config;
  }
  // A config file's own torch_dtype is the default when it names a supported one.
  std::string dtype_name = o.dtype;
  if (dtype_name.empty())
    dtype_name =
        !o.config.empty() && config.get_or<std::string>("torch_dtype", "") == "bfloat16" ? "bfloat16" : "float32";
  llama::check_fresh_config(config, source);
  as_usage_error([&] { llama::check_output_dir(o.out); });  // a usage error, before any work
  const int64_t params =
      llama::write_fresh_checkpoint(o.out, config, source, o.seed, llama::dtype_from_name(dtype_name), max_shard);
  std::cout << "wrote " << o.out << ": " << params << " parameters, " << dtype_name << ", seed " << o.seed << "\n";
  return 0;
}

}  // namespace vorlen::tools
