// vorlen init: a freshly initialised Llama as a Hugging Face checkpoint, from a preset or a
// config file (vorlen/model/llama/init.h builds the config and the weights).
#include <algorithm>
#include <iostream>
#include <optional>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/options.h"
#include "vorlen/common/errors.h"
#include "vorlen/common/format.h"
#include "vorlen/common/json_text.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/text/tokenizer.h"
#include "vorlen/train/checkpoint.h"

namespace vorlen::tools {
namespace {

namespace llama = model::llama;

// An empty string or a vocab_size of 0 stands for a flag that was not given. cmd_init tests for
// exactly these values when it picks the source of the shape, the vocabulary and the dtype, so
// giving one of these fields another default changes that choice.
struct InitOptions {
  std::string preset;
  std::string config;
  std::string tokenizer;
  int64_t vocab_size = 0;
  std::string out;
  uint64_t seed = 0;
  std::string dtype;  // empty: float32, or the config file's torch_dtype when that is bfloat16
  std::string max_shard_size = "5GB";
};

// The table is built by the lambda on the first call and kept for the life of the process, so the
// reference stays valid. Building it makes the config of each preset to print its parameter count,
// and this happens for a normal run as well as for the help.
const OptionTable<InitOptions>& init_options() {
  static const OptionTable<InitOptions> table = [] {
    using O = InitOptions;
    OptionTable<O> t("vorlen init (--preset NAME | --config FILE) --out DIR [options]",
                     "Writes a freshly initialised Llama as a Hugging Face checkpoint (config.json + safetensors).");
    // Each named shape with its parameter count (an unknown name is refused by preset_config).
    std::string shapes;
    // The separator is chosen by whether shapes is still empty, so the first entry has none and
    // each later one starts with "; ".
    for (const auto& [name, what] : llama::preset_shapes())
      shapes += str_cat(shapes.empty() ? "" : "; ", name, " (", what, ": ",
                        grouped(llama::model_parameters(llama::preset_config(name))), " parameters)");
    t.value("preset", &O::preset, "NAME", "a named shape: " + shapes).default_text("none");
    t.value("config", &O::config, "FILE",
            "a Hugging Face Llama config.json instead of a preset; must give hidden_size, intermediate_size, "
            "num_hidden_layers, num_attention_heads and vocab_size")
        .default_text("none");
    t.value("tokenizer", &O::tokenizer, "DIR|FILE",
            "size the model for this tokenizer (a model directory or its tokenizer.json / tokenizer.model): its "
            "vocabulary and its bos and eos ids; its files and generation_config.json (one with those ids when it "
            "has none) are written beside the weights")
        .default_text("none");
    // The maximum is 2^31 = 2147483648, one more than a 32-bit int holds, so the 1 is widened to
    // int64_t before the shift. The minimum of 1 keeps 0 free to mean that the flag was not given.
    t.value("vocab-size", &O::vocab_size, "N",
            "embedding rows (at least the tokenizer's vocabulary with --tokenizer; a multiple of the tensor-parallel "
            "size lets every tp divide it)")
        .min(1)
        .max(int64_t(1) << 31)
        .default_text("the preset's, the config file's or the tokenizer's");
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

// Runs in a fixed order: parse, build the config, settle dtype and vocabulary, check, and then
// write. Failures leave as exceptions; 0 is returned once everything is written.
int cmd_init(const Args& args) {
  const auto& table = init_options();
  // Help is answered before parsing because the table marks --out as required, and a bare request
  // for help does not give it.
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const InitOptions o = table.parse(args);
  // The two tests are equal when both flags are given and when neither is, so one comparison
  // refuses both cases.
  if (o.preset.empty() == o.config.empty()) throw UsageError("give exactly one of --preset and --config");
  check_input_path("config", o.config, false);
  // Parsed here, ahead of the model work, so that a malformed size stops the command before the
  // output directory is touched.
  const int64_t max_shard = parse_size(o.max_shard_size);
  llama::LlamaConfig config;
  std::string source;
  if (!o.preset.empty()) {
    // An unknown preset name arrives as a ValueError and is reported as a mistake in the command
    // line, with its text unchanged.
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
  // The flag comes first, then a bfloat16 in the config file, then float32. A file that says
  // float16, for example, still gives float32 weights, and a torch_dtype in a preset's config is
  // not consulted.
  if (dtype_name.empty())
    dtype_name =
        !o.config.empty() && config.get_or<std::string>("torch_dtype", "") == "bfloat16" ? "bfloat16" : "float32";
  // The vocabulary: the tokenizer's (with its special ids), or as given.
  std::optional<text::Tokenizer> tok;
  if (!o.tokenizer.empty()) {
    tok = text::Tokenizer::load(o.tokenizer);
    // With a tokenizer of 32000 tokens, 31999 is refused because some ids would have no embedding
    // row, while 32064 is accepted and leaves 64 spare rows. A value of 0 skips the test and takes
    // the tokenizer's own size.
    if (o.vocab_size > 0 && o.vocab_size < tok->vocab_size())
      throw UsageError(str_cat("--vocab-size ", o.vocab_size, " is smaller than the vocabulary of --tokenizer ",
                               o.tokenizer, " (", tok->vocab_size(), " tokens)"));
    llama::set_vocabulary(config, o.vocab_size > 0 ? o.vocab_size : tok->vocab_size(), tok->bos_id(), tok->eos_id());
    source += " with the vocabulary of " + o.tokenizer;
  } else if (o.vocab_size > 0) {
    llama::set_vocabulary(config, o.vocab_size, std::nullopt, std::nullopt);
  }
  // Checked after the vocabulary is settled, because set_vocabulary may just have changed the
  // config that is about to be written.
  llama::check_fresh_config(config, source);
  as_usage_error([&] { llama::check_output_dir(o.out); });  // a usage error, before any work
  const int64_t params =
      llama::write_fresh_checkpoint(o.out, config, source, o.seed, llama::dtype_from_name(dtype_name), max_shard);
  if (tok) {
    // The tokenizer travels with the model, so that every checkpoint and merge of it has it.
    const auto side = train::side_file_sources("", o.tokenizer);
    // The side files are copied after the weights are written: --out has to be absent or empty
    // when check_output_dir looks at it, so copying earlier would make the command refuse its own
    // output.
    train::copy_side_files(side, o.out);
    // A generation_config.json among the tokenizer's files is kept as copied; the one built below
    // would otherwise replace it.
    const bool has_generation =
        std::any_of(side.begin(), side.end(), [](const auto& f) { return f.first == "generation_config.json"; });
    if (!has_generation) {
      // Created explicitly as an object because a default json value is null: a tokenizer with
      // neither id then yields {} instead of null.
      nlohmann::json g = nlohmann::json::object();
      if (tok->bos_id()) g["bos_token_id"] = *tok->bos_id();
      if (tok->eos_id()) g["eos_token_id"] = *tok->eos_id();
      io::write_file_atomic(o.out + "/generation_config.json", json_dump(g, 2) + "\n");
    }
  }
  std::cout << "wrote " << o.out << ": " << grouped(params) << " parameters, " << dtype_name << ", seed " << o.seed
            << (tok ? str_cat(", vocabulary ", grouped(config.vocab_size()), " of ", o.tokenizer) : "") << "\n";
  return 0;
}

}  // namespace vorlen::tools
