// vorlen generate: text (or token ids) in, the model's continuation out, with a key/value
// cache per attention layer, under the same process, tensor and pipeline layout as eval.
// Each data-parallel replica generates all prompts; global rank 0 writes each prompt's text
// (or, with --ids, its new token ids) to standard output, one prompt after the other, and the
// statistics to standard error.
//
// --recompute decodes greedily without the cache, running the model's full forward over each
// prompt alone (right-padded to a fixed length) through the pipeline engine at every step: the
// slow reference the cached path is checked against.
#include "tools/generate.h"

#include <torch/torch.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "tools/commands.h"
#include "tools/launcher.h"
#include "tools/result_output.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/torch_error.h"
#include "vorlen/io/npy.h"
#include "vorlen/model/llama/generation/eos.h"
#include "vorlen/model/llama/generation/generation.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/text/tokenizer.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;
namespace gen = model::llama::generation;
namespace fs = std::filesystem;

const OptionTable<ModelLayout>& generate_layout_options() {
  static const OptionTable<ModelLayout> table = [] {
    OptionTable<ModelLayout> t;
    t.section("model and parallelism");
    t.value("tp", &ModelLayout::tp_, "N", "tensor-parallel size (attention heads and their caches are sharded)")
        .min(1)
        .max(kMaxProcesses);
    t.value("pp", &ModelLayout::pp_, "N", "pipeline-parallel size (each stage keeps its layers' caches)")
        .min(1)
        .max(kMaxProcesses);
    declare_layout_options(t, false);
    t.value("attention-form", &ModelLayout::attention_form_, "cpu|cuda|npu",
            "the attention call form the model is built with")
        .choices(attention_form_choices())
        .alias("device");
    t.value("dtype", &ModelLayout::dtype_, "float32|bfloat16", "parameter type")
        .choices({{"float32", ""}, {"bfloat16", ""}});
    t.value("seed", &ModelLayout::seed_, "N", "random seed of the sampling (the same seed gives the same tokens)");
    return t;
  }();
  return table;
}

namespace {

struct GenerateOptions {
  std::string model;
  std::string tokenizer;  // empty: the model directory's, when it has one
  std::string cache_dir;  // empty: "<model>-parallel"
  std::string lora;       // a LoRA adapter directory; empty: none
  int64_t max_new_tokens = 64;
  double temperature = 0.0;
  int64_t top_k = 0;
  double top_p = 1.0;
  bool ignore_eos = false;
  bool recompute = false;
  bool ids = false;    // write the new token ids instead of the text
  std::string logits;  // where to write the first generated position's logits [B, V]
  ModelLayout job;
  // Repeatable, so taken from the arguments before the table parses them (in the given order).
  std::string prompt_flag, prompt_ids_flag;  // declared only for the help
};

struct GenerateCommand {
  LaunchOptions launch;
  GenerateOptions gen;
};

// One prompt as given: text (--prompt) or ids (--prompt-ids).
struct PromptArg {
  bool ids = false;
  std::string value;
};

const OptionTable<GenerateCommand>& generate_command() {
  static const OptionTable<GenerateCommand> table = [] {
    using O = GenerateOptions;
    OptionTable<O> t;
    t.section("input");
    t.value("model", &O::model, "DIR", "Hugging Face checkpoint directory").required();
    t.value("prompt", &O::prompt_flag, "TEXT",
            "a prompt, encoded with the tokenizer (bos/eos as its post-processor adds them); repeat for a batch")
        .default_text("none");
    t.value("prompt-ids", &O::prompt_ids_flag, "ID,ID,...",
            "a prompt as comma-separated token ids (no tokenizer needed); repeat for a batch")
        .default_text("none");
    t.value("tokenizer", &O::tokenizer, "DIR|FILE",
            "tokenizer.json / tokenizer.model, or a directory holding one; decodes the output too")
        .default_text("the model directory's, if it has one");
    t.value("cache-dir", &O::cache_dir, "DIR", "per-stage cache of the converted weights")
        .default_text(
            "none at tp 1 from safetensors; else DIR-parallel beside --model, or $XDG_CACHE_HOME/vorlen/NAME-HASH "
            "(~/.cache/vorlen/...) when that cannot be written");
    t.value("lora", &O::lora, "ADAPTER", kLoraHelp).default_text("none");
    t.include(&O::job, generate_layout_options());
    t.section("generation");
    t.value("max-new-tokens", &O::max_new_tokens, "N", "new tokens per prompt at most").min(1).max(int64_t(1) << 24);
    t.value("temperature", &O::temperature, "T", "sampling temperature; 0 = greedy (the most likely token)");
    t.value("top-k", &O::top_k, "K", "sample among the K most likely tokens only; 0 = all").min(0);
    t.value("top-p", &O::top_p, "P", "sample among the most likely tokens whose probability reaches P; 1 = all");
    t.on("ignore-eos", &O::ignore_eos, "do not stop at end-of-sequence tokens");
    t.value("logits", &O::logits, "OUT.npy",
            "write the logits [prompts, vocab] (float32) the first new tokens are drawn from")
        .default_text("none");
    t.on("recompute", &O::recompute,
         "greedy decoding without the cache: the full forward over each whole sequence at every step (slow; a "
         "reference for checking)");
    t.on("ids", &O::ids,
         "write each prompt's new token ids, comma-separated, one line per prompt, instead of its text");
    OptionTable<GenerateCommand> c(
        "vorlen generate --model DIR (--prompt TEXT | --prompt-ids IDS)... [options]",
        "The model's continuation of each prompt, all prompts in one batch, with a key/value cache per\n"
        "attention layer. Stops a prompt at an end-of-sequence token (the tokenizer's, generation_config.json's\n"
        "or config.json's eos_token_id). Writes each prompt followed by its continuation to standard output,\n"
        "a newline after each (the new ids with --ids, or without a tokenizer), and prefill and decode\n"
        "tokens/s to standard error.");
    c.include(&GenerateCommand::launch, launch_options());
    c.include(&GenerateCommand::gen, t);
    return c;
  }();
  return table;
}

// Pulls every --prompt / --prompt-ids (with its value) out of `args`, in order.
std::vector<PromptArg> take_prompts(Args& args) {
  std::vector<PromptArg> out;
  Args rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool matched = false;
    for (const char* name : {"prompt", "prompt-ids"}) {
      const std::string flag = std::string("--") + name;
      const bool ids = flag == "--prompt-ids";
      if (a == flag) {
        if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
        out.push_back({ids, args[++i]});
        matched = true;
      } else if (a.rfind(flag + "=", 0) == 0) {
        out.push_back({ids, a.substr(flag.size() + 1)});
        matched = true;
      }
      if (matched) break;
    }
    if (!matched) rest.push_back(a);
  }
  args = std::move(rest);
  return out;
}

Args prompt_args(const std::vector<PromptArg>& prompts) {
  Args out;
  for (const auto& p : prompts) {
    out.push_back(p.ids ? "--prompt-ids" : "--prompt");
    out.push_back(p.value);
  }
  return out;
}

std::vector<int64_t> parse_ids(const std::string& text, size_t index) {
  std::vector<int64_t> ids;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    const size_t comma = std::min(text.find(',', pos), text.size());
    const std::string item = text.substr(pos, comma - pos);
    size_t used = 0;
    int64_t v = 0;
    try {
      v = std::stoll(item, &used);
    } catch (const std::exception&) {
      used = std::string::npos;
    }
    if (item.empty() || used != item.size())
      throw UsageError(str_cat("--prompt-ids (prompt ", index, "): '", item,
                               "' is not a token id (expected comma-separated integers, e.g. 1,15043,3186)"));
    ids.push_back(v);
    pos = comma + 1;
  }
  return ids;
}

// The tokenizer to use: --tokenizer, else the model directory's when it holds one.
std::optional<text::Tokenizer> open_tokenizer(const GenerateOptions& o) {
  std::string path = o.tokenizer;
  if (path.empty()) {
    std::error_code ec;
    for (const char* name : {"tokenizer.json", "tokenizer.model"})
      if (fs::exists(fs::path(o.model) / name, ec)) path = o.model;
    if (path.empty()) return std::nullopt;
  } else if (!fs::exists(path)) {
    throw UsageError(str_cat("--tokenizer ", path, ": no such file or directory"));
  }
  return text::Tokenizer::load(path);
}

// The prompts as token ids, checked against the model and the requested length.
gen::TokenRows encode_prompts(const std::vector<PromptArg>& prompts, const std::optional<text::Tokenizer>& tok,
                              const GenerateOptions& o, const model::llama::LlamaConfig& config) {
  if (prompts.empty()) throw UsageError("give at least one --prompt TEXT or --prompt-ids IDS");
  gen::TokenRows rows;
  for (size_t b = 0; b < prompts.size(); ++b) {
    const auto& p = prompts[b];
    if (p.value.empty()) throw UsageError(str_cat(p.ids ? "--prompt-ids" : "--prompt", " (prompt ", b, ") is empty"));
    if (p.ids) {
      rows.push_back(parse_ids(p.value, b));
      continue;
    }
    if (!tok)
      throw UsageError(str_cat("--prompt needs a tokenizer: ", o.model,
                               " has no tokenizer.json or tokenizer.model; give --tokenizer, or token ids with "
                               "--prompt-ids"));
    const auto ids = tok->encode(p.value);
    rows.emplace_back(ids.begin(), ids.end());
  }
  try {
    gen::check_prompts(config, rows, o.max_new_tokens);
  } catch (const ValueError& e) {
    throw UsageError(e.what());
  }
  return rows;
}

void check_generate_options(const GenerateOptions& o) {
  if (!(o.temperature >= 0) || !std::isfinite(o.temperature))
    throw UsageError(str_cat("--temperature must be a finite number >= 0, got ", o.temperature));
  if (!(o.top_p > 0 && o.top_p <= 1)) throw UsageError(str_cat("--top-p must be in (0, 1], got ", o.top_p));
  if (o.recompute && o.temperature != 0) throw UsageError("--recompute decodes greedily: use it with --temperature 0");
  if (!o.logits.empty()) check_output_path("logits", o.logits, false);
}

// The tokens a prompt stops at (none with --ignore-eos).
std::vector<int64_t> eos_ids(const GenerateOptions& o, const std::optional<text::Tokenizer>& tok) {
  if (o.ignore_eos) return {};
  std::optional<int64_t> tokenizer_eos;
  if (tok && tok->eos_id()) tokenizer_eos = *tok->eos_id();
  return gen::model_eos_token_ids(o.model, tokenizer_eos);
}

// Greedy decoding without a cache, each prompt alone (right-padded to the layout's seq_len).
gen::TokenRows recompute_greedy(const std::shared_ptr<model::llama::LlamaForCausalLMPipe>& model,
                                const ModelLayout& spec, const gen::TokenRows& prompts, int64_t max_new_tokens,
                                const std::vector<int64_t>& eos, at::Tensor* first_logits) {
  pipe::PipelineEngine engine(model, pipe::EngineOptions().micro_batches(1).broadcast_parameters(false));
  gen::TokenRows out;
  std::vector<at::Tensor> firsts;  // each prompt's logits [1, V] at its first new token (last stage)
  for (const auto& prompt : prompts) {
    at::Tensor first;
    out.push_back(gen::recompute_greedy(*model, engine, spec, prompt, max_new_tokens, spec.seq_len(), eos,
                                        first_logits ? &first : nullptr));
    if (first.defined()) firsts.push_back(first);
  }
  if (first_logits && !firsts.empty()) *first_logits = at::cat(firsts, 0);  // [B, V]
  return out;
}

std::string fixed(double x, const char* f = "%.1f") {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, x);
  return buf;
}

std::string join_ids(const std::vector<int64_t>& ids) {
  std::string s;
  for (auto x : ids) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// The layout the model is built at: the given one, one row of the longest prompt and its new
// tokens (the recompute reference's fixed length).
ModelLayout generation_layout(const GenerateOptions& o, const gen::TokenRows& prompts) {
  ModelLayout spec = o.job;
  int64_t longest = 0;
  for (const auto& row : prompts) longest = std::max<int64_t>(longest, static_cast<int64_t>(row.size()));
  spec.seq_len(longest + o.max_new_tokens);
  spec.micro_batch(1);
  return spec;
}

int generate(const GenerateOptions& o, const std::vector<PromptArg>& prompt_list, ResultOutput& output) {
  const auto config = load_model_config(o.model);
  const auto tok = open_tokenizer(o);
  const gen::TokenRows prompts = encode_prompts(prompt_list, tok, o, config);
  const ModelLayout spec = generation_layout(o, prompts);
  auto model = build_model(spec, config);
  core::with_operation(str_cat("loading ", o.model), [&] { model->from_pretrained(o.model, o.cache_dir); });
  if (!o.lora.empty()) train::attach_adapter(*model, read_lora_flag(o.lora, config));
  const std::vector<int64_t> eos = eos_ids(o, tok);

  gen::TokenRows tokens;
  std::optional<gen::GenerationResult> result;
  // The logits of the first new tokens [B, V], on the last stage's ranks.
  at::Tensor first_logits;
  if (o.recompute) {
    tokens = core::with_operation("generating", [&] {
      return recompute_greedy(model, spec, prompts, o.max_new_tokens, eos, o.logits.empty() ? nullptr : &first_logits);
    });
  } else {
    gen::CachedDecoder decoder(*model);
    gen::GenerationOptions g;
    g.max_new_tokens = o.max_new_tokens;
    g.sampling.temperature = o.temperature;
    g.sampling.top_k = o.top_k;
    g.sampling.top_p = o.top_p;
    g.seed = o.job.seed();
    g.eos_token_ids = eos;
    g.keep_first_logits = !o.logits.empty();
    result = core::with_operation("generating", [&] { return decoder.generate(prompts, g); });
    tokens = result->tokens;
    first_logits = result->first_logits;
  }
  if (first_logits.defined() && ps::get_data_parallel_rank() == 0 && ps::get_tensor_model_parallel_rank() == 0)
    io::save_npy(o.logits, first_logits);
  ps::barrier();
  if (ps::get_rank() != 0) return 0;
  const bool ids_out = o.ids || !tok;
  if (!o.ids && !tok) std::cerr << "vorlen generate: no tokenizer: writing the new token ids (as --ids does)\n";
  std::string text;
  for (size_t b = 0; b < tokens.size(); ++b) {
    if (ids_out) {
      text += join_ids(tokens[b]) + "\n";
      continue;
    }
    // A text prompt as given, then its continuation; a prompt of ids decoded with it.
    const bool ids_prompt = prompt_list[b].ids;
    std::vector<text::TokenId> ids(ids_prompt ? prompts[b].begin() : prompts[b].end(), prompts[b].end());
    ids.insert(ids.end(), tokens[b].begin(), tokens[b].end());
    std::string decoded;
    try {
      decoded = (ids_prompt ? "" : prompt_list[b].value) + tok->decode(ids);
    } catch (const std::exception& e) {
      decoded = str_cat("(not decodable: ", e.what(), ")");
    }
    text += decoded + "\n";
  }
  output.write(text);
  if (result) {
    const auto& r = *result;
    std::cerr << "prefill prompt_tokens=" << r.prompt_tokens << " seconds=" << fixed(r.prefill_seconds, "%.4f")
              << " tokens_per_s=" << fixed(r.prompt_tokens / std::max(r.prefill_seconds, 1e-12))
              << " (the prompts through the model to their first new token)\n";
    std::cerr << "decode tokens=" << r.decode_tokens << " seconds=" << fixed(r.decode_seconds, "%.4f")
              << " tokens_per_s=" << fixed(r.decode_tokens / std::max(r.decode_seconds, 1e-12)) << "\n";
  }
  std::cerr << std::flush;
  return 0;
}

}  // namespace

int cmd_generate(const Args& args) {
  const auto& table = generate_command();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  Args rest = args;
  const std::vector<PromptArg> prompts = take_prompts(rest);
  const GenerateCommand c = table.parse(rest);
  ResultOutput output;
  Args worker = table.without(rest, launcher_only_options());
  const Args p = prompt_args(prompts);
  worker.insert(worker.end(), p.begin(), p.end());
  auto check = [&](int world) {
    const GenerateOptions& o = c.gen;
    check_generate_options(o);
    model::llama::LlamaConfig config;
    as_usage_error([&] { config = load_model_config(o.model); });
    validate_job(o.job, config, world);
    if (!o.lora.empty()) read_lora_flag(o.lora, config);
    const auto tok = open_tokenizer(o);
    const ModelLayout spec = generation_layout(o, encode_prompts(prompts, tok, o, config));
    check_memory(spec, config, world, 1, false);
    eos_ids(o, tok);  // a malformed generation_config.json fails here, before any worker starts
  };
  return run_distributed({"generate", worker, c.launch, check, [&] { return generate(c.gen, prompts, output); }});
}

}  // namespace vorlen::tools
