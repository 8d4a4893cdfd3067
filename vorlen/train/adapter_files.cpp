/*
 * Moves LoRA adapters between PEFT directories and models. Reading first settles on one directory,
 * a run's latest step or the given one, then parses its config and loads its tensors.
 * adapter_pairs turns a config and a model into the expected keys and shapes; the parameter count,
 * the check and the merge are all built on that list. Merging looks tensors up by those keys, so
 * an adapter should pass check_adapter first, as attach_adapter makes sure for its own case.
 */
#include "vorlen/train/adapter_files.h"

#include <sys/stat.h>
#include <torch/torch.h>

#include <filesystem>
#include <set>

#include "vorlen/common/errors.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/io/torch_pickle.h"
#include "vorlen/io/weights.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/pipeline/weight_conversion.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/lora.h"

namespace vorlen::train {

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// stat follows symbolic links, so a link to a regular file counts; a failed stat gives false.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool is_adapter_dir(const std::string& dir) { return is_file(join(dir, kAdapterConfigName)); }

namespace {

// The directory holding the adapter files: `given`, or a run's latest step; and its
// adapter_config.json, read.
std::pair<std::string, nlohmann::json> adapter_dir_and_record(const std::string& given) {
  std::error_code ec;
  if (!fs::is_directory(given, ec)) throw FormatError(str_cat(given, ": no such adapter directory"));
  std::string dir = given;
  // A single step directory passes this test too, and resolve_step_dir hands it back unchanged
  // because it has no pointer to a latest step.
  if (is_training_checkpoint(given)) {
    try {
      dir = resolve_step_dir(given);
    } catch (const ValueError& e) {
      // Rethrown so that callers meet one exception type for a bad adapter directory.
      throw FormatError(e.what());
    }
  }
  const std::string config_path = join(dir, kAdapterConfigName);
  if (!is_file(config_path))
    throw FormatError(str_cat(dir, ": no ", kAdapterConfigName, " (not a PEFT adapter directory)"));
  return {dir, io::read_json_file(config_path, io::kConfigJson)};
}

}  // namespace

LoraConfig read_adapter_config(const std::string& given) {
  const auto [dir, record] = adapter_dir_and_record(given);
  return lora_config_from_json(record, join(dir, kAdapterConfigName));
}

Adapter read_adapter(const std::string& given) {
  auto [dir, record] = adapter_dir_and_record(given);
  // Checked before the tensors are loaded. A plain PEFT directory is no training checkpoint and
  // skips this step.
  if (is_training_checkpoint(dir)) verify_directory(dir);
  const std::string config_path = join(dir, kAdapterConfigName);
  Adapter a;
  a.dir = dir;
  a.config = lora_config_from_json(record, config_path);
  // A null or absent name leaves base_model empty instead of failing.
  if (record.contains("base_model_name_or_path") && record["base_model_name_or_path"].is_string())
    a.base_model = record["base_model_name_or_path"].get<std::string>();
  const std::string safetensors = join(dir, kAdapterModelName), bin = join(dir, "adapter_model.bin");
  std::string file;
  // The safetensors file wins when both are present.
  if (is_file(safetensors)) {
    file = safetensors;
    a.tensors = io::load_file(safetensors);
  } else if (is_file(bin)) {
    file = bin;
    a.tensors = io::torch_load(bin);
  } else {
    throw FormatError(str_cat(dir, ": no ", kAdapterModelName, " (nor adapter_model.bin)"));
  }
  io::check_weight_dtypes(file, a.tensors);
  return a;
}

std::vector<AdapterPair> adapter_pairs(const LoraConfig& config, const model::llama::LlamaConfig& model) {
  std::vector<AdapterPair> out;
  // The order is layer, then target, then table row. The ".weight" test leaves out other members
  // of a targeted module, such as a bias. With 32 layers and two targets of one matching row each,
  // the list has 64 pairs.
  for (int64_t layer = 0; layer < model.num_hidden_layers(); ++layer)
    for (const auto& projection : config.targets())
      for (const auto& row : model::llama::llama_tensor_rows())
        if (row.per_layer() && row.module() == projection && row.layer_member().find(".weight") != std::string::npos)
          out.push_back(adapter_pair(row, layer, model, config.rank()));
  return out;
}

int64_t adapter_parameters(const LoraConfig& config, const model::llama::LlamaConfig& model) {
  int64_t n = 0;
  // For r 8 on a 4096 by 4096 projection, A and B hold 32768 values each, so the pair adds 65536.
  for (const auto& p : adapter_pairs(config, model)) n += p.shape_a[0] * p.shape_a[1] + p.shape_b[0] * p.shape_b[1];
  return n;
}

void check_adapter(const Adapter& adapter, const model::llama::LlamaConfig& model) {
  const std::string file = join(adapter.dir, kAdapterModelName);
  std::set<std::string> expected;
  for (const auto& p : adapter_pairs(adapter.config, model))
    for (const auto& [key, shape] : {std::pair(p.key_a, p.shape_a), std::pair(p.key_b, p.shape_b)}) {
      // Collected here so that the second loop can refuse tensors the config doesn't account for;
      // this loop alone would find only missing or misshapen ones.
      expected.insert(key);
      const at::Tensor* t = adapter.tensors.find(key);
      if (!t)
        throw FormatError(
            str_cat(file, ": no tensor ", key, " (", kAdapterConfigName, " targets ", adapter.config.describe(), ")"));
      if (!t->sizes().equals(shape))
        throw FormatError(str_cat(file, ": tensor ", key, " has shape ", t->sizes(), "; r ", adapter.config.rank(),
                                  " on this model gives ", at::IntArrayRef(shape)));
    }
  for (const auto& item : adapter.tensors)
    if (!expected.count(item.key()))
      throw FormatError(str_cat(file, ": tensor ", item.key(), " is not an adapter of ", adapter.config.describe(),
                                " on a model of ", model.num_hidden_layers(), " layers"));
}

std::shared_ptr<LoraAdapters> attach_adapter(model::llama::LlamaForCausalLMPipe& model, const Adapter& adapter,
                                             uint64_t seed) {
  // Comes before attach, so a mismatch throws while the model is still untouched.
  check_adapter(adapter, *model.config);
  auto adapters = LoraAdapters::attach(model, adapter.config, seed);
  adapters->load(adapter.tensors, join(adapter.dir, kAdapterModelName));
  return adapters;
}

void write_adapter(const std::string& dir, const LoraConfig& config, const std::string& base_model,
                   const io::TensorDict& tensors, const io::DerivedModes* modes) {
  if (modes)
    io::make_dir_with_mode(dir, modes->dir);
  else
    io::make_dirs(dir);
  io::write_file_atomic(join(dir, kAdapterConfigName), adapter_config_json(config, base_model).dump(2) + "\n");
  io::save_file(tensors, join(dir, kAdapterModelName));
  // Modes are set by final name, once both files exist.
  if (modes)
    for (const char* name : {kAdapterConfigName, kAdapterModelName}) io::set_mode(join(dir, name), modes->file);
}

void merge_adapter(io::TensorDict& hf, const Adapter& adapter, const model::llama::LlamaConfig& model) {
  // The model's own merge on a state dict of one wrapped weight and its adapter.
  model::llama::LlamaConfig scaled = model;
  // The merge takes its alpha from a model config, so the adapter's value goes into a copy and the
  // caller's config stays as it was. Alpha 16 with r 8 gives a factor of 2.
  scaled.set("lora_alpha", adapter.config.alpha());
  // The prefix "w." is a local label: the base weight and its two matrices must share it to be
  // matched, and it never reaches hf.
  const std::string base = std::string("w.") + model::llama::kLoraBaseLayer + ".weight";
  const std::string suffix = std::string(".") + model::llama::kLoraAdapterName + ".weight";
  const std::string a_name = std::string("w.") + model::llama::kLoraA + suffix;
  const std::string b_name = std::string("w.") + model::llama::kLoraB + suffix;
  for (const auto& p : adapter_pairs(adapter.config, model)) {
    const std::string weight = p.hf_module + ".weight";
    at::Tensor* w = hf.find(weight);
    // Pairs are folded one at a time, so weights ahead of the absent one are already merged when
    // this throws.
    if (!w) throw KeyError(str_cat("'", weight, "': the base model has no such weight to merge the adapter into"));
    model::llama::StateDict sd;
    sd.insert(base, w->to(at::kFloat));
    sd.insert(a_name, adapter.tensors[p.key_a].to(at::kFloat));
    sd.insert(b_name, adapter.tensors[p.key_b].to(at::kFloat));
    *w = model::llama::lora_weights_(base, sd[base], sd, scaled).second.to(w->scalar_type());
  }
}

}  // namespace vorlen::train
