// PEFT LoRA adapter directories: adapter_config.json (lora_config.h) and
// adapter_model.safetensors, full tensors under PEFT's keys (lora.h: peft_key), read, checked
// against a model, written, and folded into a base model's Hugging Face tensors.
//
//   Adapter a = read_adapter("/runs/a/step-00000100");
//   check_adapter(a, base_config);
//   io::TensorDict hf = model::llama::read_hf_tensors("/models/llama", base_config);
//   merge_adapter(hf, a, base_config);      // W + (alpha / r) · B·A for every adapted projection
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "vorlen/io/permissions.h"
#include "vorlen/io/tensor_dict.h"
#include "vorlen/train/lora.h"
#include "vorlen/train/lora_config.h"

namespace vorlen::train {

struct Adapter {
  std::string dir;
  LoraConfig config;
  std::string base_model;  // base_model_name_or_path; "" when it names none
  io::TensorDict tensors;  // PEFT key -> full tensor
};

/// True when `dir` holds an adapter_config.json.
bool is_adapter_dir(const std::string& dir);

/// Reads an adapter directory: adapter_config.json (lora_config_from_json) and
/// adapter_model.safetensors, or adapter_model.bin when that is what PEFT left. A training
/// run's directory means its latest step (checkpoint.h), whose files are checked against its
/// manifest first. Throws FormatError naming the directory or file when one is missing or
/// malformed, or holds a non-floating tensor.
Adapter read_adapter(const std::string& dir);

/// The settings of an adapter directory (a run's: its latest step) from its adapter_config.json
/// alone, for checks before any work. FormatError as read_adapter.
LoraConfig read_adapter_config(const std::string& dir);

/// Checks `adapter` against the model (check_adapter), attaches its adapters to the model's
/// local stage (LoraAdapters::attach) and sets them from its tensors. Every rank calls it.
std::shared_ptr<LoraAdapters> attach_adapter(model::llama::LlamaForCausalLMPipe& model, const Adapter& adapter,
                                             uint64_t seed = 0);

/// The adapters `config` puts on a model (keys and full shapes, lora.h): per decoder layer,
/// per targeted projection.
std::vector<AdapterPair> adapter_pairs(const LoraConfig& config, const model::llama::LlamaConfig& model);

/// The parameters of those adapters: r (in + out) per adapted projection weight.
int64_t adapter_parameters(const LoraConfig& config, const model::llama::LlamaConfig& model);

/// Throws FormatError naming the adapter's file, the tensor and the shapes unless the adapter
/// holds exactly the tensors of adapter_pairs for `model`, with those shapes.
void check_adapter(const Adapter& adapter, const model::llama::LlamaConfig& model);

/// Writes adapter_config.json (adapter_config_json) and adapter_model.safetensors into `dir`
/// (created when absent; each file written atomically, with `modes` when given).
void write_adapter(const std::string& dir, const LoraConfig& config, const std::string& base_model,
                   const io::TensorDict& tensors, const io::DerivedModes* modes = nullptr);

/// Folds a checked adapter into full Hugging Face tensors: every adapted projection's weight
/// W becomes W + (alpha / r) · B·A (the model's LoRA merge, weight_conversion.h), computed in
/// float32 and stored in W's dtype. KeyError naming a projection weight `hf_tensors` lacks.
void merge_adapter(io::TensorDict& hf_tensors, const Adapter& adapter, const model::llama::LlamaConfig& model);

}  // namespace vorlen::train
