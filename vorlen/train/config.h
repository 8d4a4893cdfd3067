// The configuration of a training job: one JobConfig in sections, each setting declared once
// (its name, help, where trainer_state.json keeps it, the values it takes), validated once, and
// read and written as a run file (TOML) and as JSON from that one declaration.
//
//   JobConfig c = JobConfig::from_toml_file("run.toml");   // or built in code:
//   c.model.model("/models/tiny");
//   c.data.data("corpus.npy");
//   c.layout.tp(2).pp(2).seq_len(512);
//   c.schedule.steps(1000).lr(3e-4).warmup(100);
//   c.validate(load_model_config(c.model.model()), world_size);  // ValueError naming the setting
//   std::string toml = c.to_toml();                                // reads back to the same JobConfig
//
// The run file has one table per section; its keys are the settings' names:
//
//   [model]
//   model = "/models/tiny"
//   [layout]
//   tp = 2
//   seq_len = 512
//   [schedule]
//   steps = 1000
//   lr = 3e-4
//
// Absent keys keep their defaults; an unknown section or key, or a value of the wrong type, is
// an error naming the file, the line and the setting. Adding a setting is one line in its
// section's settings(): the run file, the JSON, validation and the command's flag follow.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/common/setting.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/train/lora_config.h"

namespace vorlen::train {

/// The ways a token file can be read (data.h), each with what it means.
const std::vector<std::pair<std::string, std::string>>& token_format_choices();

/// The most steps a run may count: far beyond any run, far from overflowing the sample counts.
inline constexpr int64_t kMaxSteps = int64_t(1) << 40;

/// [model]: the checkpoint training starts from.
struct ModelSource {
  VORLEN_SETTING(std::string, model);
  VORLEN_SETTING(std::string, cache_dir);

  template <class F>
  static void settings(F&& f) {
    f(SettingInfo("model", "DIR", "Hugging Face checkpoint directory to start from").json("model.path").needed(),
      &ModelSource::model_);
    f(SettingInfo("cache_dir", "DIR", "per-stage cache of the converted weights")
          .default_is("none at tp 1 from safetensors; else DIR-parallel beside `model`, or "
                      "$XDG_CACHE_HOME/vorlen/NAME-HASH (~/.cache/vorlen/...) when that cannot be written"),
      &ModelSource::cache_dir_);
  }
};

/// [optimizer]: AdamW.
struct OptimizerConfig {
  VORLEN_SETTING(double, weight_decay) = 0.0;
  VORLEN_SETTING(double, beta1) = 0.9;
  VORLEN_SETTING(double, beta2) = 0.95;
  VORLEN_SETTING(double, eps) = 1e-8;
  /// Clip gradients to this global L2 norm; 0 turns clipping off.
  VORLEN_SETTING(double, clip_grad) = 1.0;
  /// 1: the moments sharded over the data-parallel replicas (ZeRO stage 1).
  VORLEN_SETTING(int, zero) = 0;

  template <class F>
  static void settings(F&& f) {
    using O = OptimizerConfig;
    f(SettingInfo("weight_decay", "X", "decoupled weight decay"), &O::weight_decay_);
    f(SettingInfo("beta1", "X", "AdamW first-moment decay"), &O::beta1_);
    f(SettingInfo("beta2", "X", "AdamW second-moment decay"), &O::beta2_);
    f(SettingInfo("eps", "X", "AdamW epsilon"), &O::eps_);
    f(SettingInfo("clip_grad", "X", "clip gradients to this global L2 norm; 0 turns clipping off"), &O::clip_grad_);
    f(SettingInfo("zero", "0|1",
                  "1: shard the AdamW moments over the data-parallel replicas (ZeRO stage 1); same updates, 1/dp of "
                  "the optimiser memory; checkpoints are the same either way")
          .range(0, 1),
      &O::zero_);
  }
};

/// [schedule]: how long the run is, how much a step takes, and the learning rate over it.
struct ScheduleConfig {
  /// Steps of the whole run (a resumed run continues to this count).
  VORLEN_SETTING(int64_t, steps) = 10;
  /// Micro-batches per optimiser step (M); a step takes B x M x dp samples.
  VORLEN_SETTING(int, grad_accum) = 4;
  /// Peak learning rate; with min_lr a cosine decay to it after the warm-up (constant without).
  VORLEN_SETTING(double, lr) = 3e-4;
  VORLEN_SETTING(std::optional<double>, min_lr);
  VORLEN_SETTING(int64_t, warmup) = 0;

  template <class F>
  static void settings(F&& f) {
    using S = ScheduleConfig;
    f(SettingInfo("grad_accum", "M", "micro-batches per step (a step takes B x M x dp samples)")
          .json("layout.grad_accum")
          .range(1, 1 << 20),
      &S::grad_accum_);
    f(SettingInfo("steps", "N", "optimiser steps of the whole run (a resumed run continues to N)")
          .json("schedule.total_steps")
          .range(0, kMaxSteps),
      &S::steps_);
    f(SettingInfo("lr", "X", "peak learning rate (AdamW)"), &S::lr_);
    f(SettingInfo("min_lr", "X", "decay the rate along a cosine to X after the warm-up")
          .default_is("none: a constant rate"),
      &S::min_lr_);
    f(SettingInfo("warmup", "N", "steps of linear warm-up").json("schedule.warmup_steps").range(0, kMaxSteps),
      &S::warmup_);
  }
};

/// [data]: the token data trained on.
struct DataConfig {
  VORLEN_SETTING(std::string, data);
  VORLEN_SETTING(std::string, data_format) = "auto";
  /// Tokenizes text data first (corpus.h); empty: the data holds token ids.
  VORLEN_SETTING(std::string, tokenizer);
  /// The field of a JSON-lines document that holds its text.
  VORLEN_SETTING(std::string, field) = "text";
  /// Each tokenized document ended by the tokenizer's eos id, as the model is to see them.
  VORLEN_SETTING(bool, append_eos) = true;
  /// A seeded (`seed`) order of the samples in each epoch instead of file order.
  VORLEN_SETTING(bool, shuffle) = false;
  /// Instruction data: several examples per sequence (instruction_data.h) instead of one each.
  VORLEN_SETTING(bool, pack) = false;
  /// Raw token data: attention kept within the documents between eos tokens.
  VORLEN_SETTING(bool, document_mask) = false;

  template <class F>
  static void settings(F&& f) {
    using D = DataConfig;
    f(SettingInfo("data", "FILE",
                  "token ids: a .npy 1-D array of any integer dtype, a *.txt file (read as bytes), or raw tokens with "
                  "`data_format`")
          .json("data.path")
          .needed(),
      &D::data_);
    f(SettingInfo("data_format", "FORMAT", "how `data` and `eval_data` are read")
          .json("data.format")
          .one_of(token_format_choices()),
      &D::data_format_);
    f(SettingInfo("tokenizer", "DIR|FILE",
                  "tokenize `data` and `eval_data` first (a text file is one document, a *.jsonl file one per line "
                  "in its `field`) with this tokenizer (a model directory or its tokenizer.json / "
                  "tokenizer.model): each document as the tokenizer encodes it (its bos where its template adds "
                  "one) and ended by its eos (`append_eos`); the ids are kept in `cache_dir`/tokens/, or "
                  ".vorlen-tokens/ beside the data, and reused while data and tokenizer are unchanged; a .npy is "
                  "read as token ids; its files travel into every checkpoint")
          .default_is("none: the data holds token ids"),
      &D::tokenizer_);
    f(SettingInfo("field", "NAME", "the field of each *.jsonl line that holds its document's text (with `tokenizer`)"),
      &D::field_);
    f(SettingInfo("append_eos", "",
                  "end each tokenized document with the tokenizer's eos token (unless its template ends it with "
                  "one), so that documents stay apart; on by default; a tokenizer without one joins them with nothing "
                  "between"),
      &D::append_eos_);
    f(SettingInfo("shuffle", "", "a seeded (`seed`) order of the samples in each epoch instead of file order"),
      &D::shuffle_);
    f(SettingInfo("pack", "",
                  "instruction data (a *.jsonl of {\"prompt\", \"completion\"} or {\"messages\"} records): pack "
                  "several examples into each sequence, attention and positions kept per example, instead of one "
                  "padded example per sequence"),
      &D::pack_);
    f(SettingInfo("document_mask", "",
                  "token data: keep attention within the documents the model's eos token separates, positions "
                  "restarting after each"),
      &D::document_mask_);
  }
};

/// [checkpoint]: training checkpoints, written and resumed (checkpoint.h).
struct CheckpointConfig {
  /// Run directory for checkpoints (RUN/step-NNNNNNNN/, RUN/latest); empty: nothing is saved.
  VORLEN_SETTING(std::string, save);
  VORLEN_SETTING(int64_t, save_every) = 0;
  VORLEN_SETTING(int, keep_last) = 0;
  VORLEN_SETTING(bool, background_save) = false;
  /// "" (the parameters' own), "float32" or "bfloat16".
  VORLEN_SETTING(std::string, save_dtype);
  /// A run or step directory to continue from.
  VORLEN_SETTING(std::string, resume);
  /// A new run replaces the run `save` holds (run_dir.h).
  VORLEN_SETTING(bool, overwrite) = false;
  /// A resumed run applies schedule settings that differ from the run's (resume_check.h).
  VORLEN_SETTING(bool, override) = false;

  template <class F>
  static void settings(F&& f) {
    using C = CheckpointConfig;
    f(SettingInfo("save", "DIR",
                  "write resumable checkpoints to DIR/step-NNNNNNNN/ at the end (and with `save_every`); DIR/latest "
                  "names the newest; SIGTERM or SIGINT saves one and stops (vorlen merge --in DIR joins the latest)")
          .default_is("none: nothing saved"),
      &C::save_);
    f(SettingInfo("save_every", "N", "also save every N steps; 0 = only at the end").range(0, kMaxSteps),
      &C::save_every_);
    f(SettingInfo("keep_last", "K", "keep only the newest K checkpoints; 0 keeps all").range(0, 1 << 20),
      &C::keep_last_);
    f(SettingInfo("background_save", "", "write checkpoints on a background thread while training goes on"),
      &C::background_save_);
    f(SettingInfo("save_dtype", "float32|bfloat16",
                  "dtype of the saved weights (config.json's torch_dtype says which); optimiser moments stay as they "
                  "are")
          .one_of({{"float32", ""}, {"bfloat16", ""}})
          .default_is("the parameters' dtype (float32 with `precision` bf16)"),
      &C::save_dtype_);
    f(SettingInfo("resume", "DIR",
                  "continue a run from a checkpoint: a `save` directory (its latest complete step) or one of its "
                  "step-NNNNNNNN directories; at any tp x pp x dp")
          .default_is("none: a new run"),
      &C::resume_);
    f(SettingInfo("overwrite", "",
                  "a new run replaces the run `save` holds (its checkpoints are removed); without it a new run into "
                  "another run's directory is refused"),
      &C::overwrite_);
    f(SettingInfo("override", "",
                  "with `resume`: apply schedule settings (`lr`, `steps`, `warmup`, `min_lr`) that differ from the "
                  "run's, printing what changed; without it such a change is refused (settings not given keep the "
                  "run's)"),
      &C::override_);
  }
};

/// [logging]: the run's JSON-lines log (every record is described in docs/json-log.md) and the
/// plot kept beside it.
struct LoggingConfig {
  VORLEN_SETTING(std::string, json_log);
  /// Redraw the run's plot every N steps (the command writes it; 0: never).
  VORLEN_SETTING(int64_t, plot_every) = 0;

  template <class F>
  static void settings(F&& f) {
    f(SettingInfo("json_log", "FILE",
                  "append JSON lines: a start record, one per step (loss, grad_norm, lr, tokens/s, MFU, peak memory "
                  "of every rank), one per evaluation, save and sample, and a final record (status: done, stopped or "
                  "failed)"),
      &LoggingConfig::json_log_);
    f(SettingInfo("plot_every", "N",
                  "redraw the run's curves every N steps and at the end: `save`/plot.html, or FILE.html beside the "
                  "`json_log` without `save` (as vorlen plot draws them); 0 = never")
          .range(0, kMaxSteps),
      &LoggingConfig::plot_every_);
  }
};

/// [sample]: text generated from the current weights while training (greedy, the training
/// state untouched).
struct SampleConfig {
  VORLEN_SETTING(int64_t, sample_every) = 0;
  VORLEN_SETTING(std::string, sample_prompt);
  VORLEN_SETTING(int64_t, sample_tokens) = 32;

  template <class F>
  static void settings(F&& f) {
    using S = SampleConfig;
    f(SettingInfo("sample_every", "N",
                  "every N steps and at the end, continue `sample_prompt` greedily with the current weights and "
                  "print and log the text; 0 = never")
          .range(0, kMaxSteps),
      &S::sample_every_);
    f(SettingInfo("sample_prompt", "TEXT",
                  "the text samples start from, encoded with `tokenizer`, else the `model` directory's tokenizer, "
                  "else as bytes when `data` is read as bytes")
          .default_is("none"),
      &S::sample_prompt_);
    f(SettingInfo("sample_tokens", "K", "new tokens per sample (fewer when the model ends the text)").range(1, 1 << 20),
      &S::sample_tokens_);
  }
};

/// [eval]: held-out evaluation.
struct EvalConfig {
  VORLEN_SETTING(std::string, eval_data);
  VORLEN_SETTING(double, eval_fraction) = 0;
  VORLEN_SETTING(int64_t, eval_every) = 0;
  VORLEN_SETTING(int64_t, eval_batches) = 1;

  template <class F>
  static void settings(F&& f) {
    using E = EvalConfig;
    f(SettingInfo("eval_data", "FILE", "held-out token data to evaluate on (read like `data`)").default_is("none"),
      &E::eval_data_);
    f(SettingInfo("eval_fraction", "F",
                  "hold out the last fraction F of `data` for evaluation instead (never trained on)")
          .json("data.eval_fraction"),
      &E::eval_fraction_);
    f(SettingInfo("eval_every", "N", "evaluate every N steps, and at the end; 0 = only at the end").range(0, kMaxSteps),
      &E::eval_every_);
    f(SettingInfo("eval_batches", "K", "batches of B x M x dp samples per evaluation").range(1, 1 << 30),
      &E::eval_batches_);
  }
};

/// [lora]: LoRA adapters trained on a frozen model instead of the model itself (lora.h); on when
/// `lora_rank` or `lora` is given.
struct LoraSection {
  VORLEN_SETTING(int64_t, lora_rank) = 0;
  VORLEN_SETTING(double, lora_alpha) = 16.0;
  VORLEN_SETTING(double, lora_dropout) = 0.0;
  VORLEN_SETTING(std::string, lora_targets) = "q,k,v,o,gate,up,down";
  /// An adapter directory to start from (PEFT's, or a LoRA run's checkpoint).
  VORLEN_SETTING(std::string, lora);

 public:
  bool enabled() const { return lora_rank_ > 0 || !lora_.empty(); }
  /// The adapters these settings describe; with adapters to start from (`lora`, or a
  /// checkpoint resumed), `start` is their adapter_config.json from `start_dir`: its rank,
  /// alpha, dropout and targets, which settings given other than their defaults must repeat.
  /// ValueError naming the setting, both values and the directory.
  LoraConfig lora_config(const LoraConfig* start = nullptr, const std::string& start_dir = "") const;

  template <class F>
  static void settings(F&& f) {
    using L = LoraSection;
    f(SettingInfo("lora_rank", "R",
                  "train LoRA adapters of rank R on the projections `lora_targets` instead of the model, whose "
                  "weights stay frozen; 0: train the model")
          .json("lora.rank")
          .range(0, 1 << 16),
      &L::lora_rank_);
    f(SettingInfo("lora_alpha", "A", "the adapters' output is scaled by A / `lora_rank`").json("lora.alpha"),
      &L::lora_alpha_);
    f(SettingInfo("lora_dropout", "P", "dropout probability on each adapter's input while training")
          .json("lora.dropout"),
      &L::lora_dropout_);
    f(SettingInfo("lora_targets", "q,k,v,o,gate,up,down",
                  "the projections that get adapters (their _proj names, or all)")
          .json("lora.targets"),
      &L::lora_targets_);
    f(SettingInfo("lora", "DIR",
                  "start from the adapters of DIR (a PEFT adapter directory, or a LoRA run's checkpoint); its "
                  "adapter_config.json gives the rank, alpha, dropout and targets")
          .json("lora.start")
          .default_is("none: fresh adapters"),
      &L::lora_);
  }
};

/// Everything a training run is configured by. Defaults: 10 steps of 4 micro-batches at lr
/// 3e-4, AdamW (0.9, 0.95, 1e-8), clipping at 1, nothing saved, no evaluation.
struct JobConfig {
  ModelSource model;
  /// tp, pp, sequence shape, dtype, precision, seed: the run file's [layout].
  model::llama::ModelLayout layout;
  OptimizerConfig optimizer;
  ScheduleConfig schedule;
  DataConfig data;
  CheckpointConfig checkpoint;
  LoggingConfig logging;
  EvalConfig eval;
  SampleConfig sample;
  LoraSection lora;

  /// Calls f(section_name, member) for each section but the layout, in the run file's order.
  template <class F>
  static void sections(F&& f) {
    f("model", &JobConfig::model);
    f("optimizer", &JobConfig::optimizer);
    f("schedule", &JobConfig::schedule);
    f("data", &JobConfig::data);
    f("checkpoint", &JobConfig::checkpoint);
    f("logging", &JobConfig::logging);
    f("eval", &JobConfig::eval);
    f("sample", &JobConfig::sample);
    f("lora", &JobConfig::lora);
  }

  /// The checks that need neither the model nor the world: each setting's values (the AdamW
  /// ones as PyTorch checks them), what needs what (`save_every` needs `save`, ...).
  /// ValueError naming the settings.
  void validate() const;
  /// validate(), then the layout against the model and a world of `world_size` processes, the
  /// run's counts against int64, and what sampling needs of the layout.
  void validate(const model::llama::LlamaConfig& config, int world_size) const;

  /// The run file: every setting, one table per section.
  std::string to_toml() const;
  /// A run file's settings over the defaults; `source` names it in errors. ValueError naming
  /// the file, line and setting.
  static JobConfig from_toml(const std::string& text, const std::string& source = "run file");
  static JobConfig from_toml_file(const std::string& path);
  static JobConfig from_toml_file(const std::string& path, JobConfig base);
  /// `base` with a run file's settings applied over it.
  static JobConfig from_toml(const std::string& text, const std::string& source, JobConfig base);
  /// The run file's tables given as a JSON object ({"layout": {"tp": 2}, "schedule": {...}}),
  /// read as a run file is (the same keys, types and checks; messages name `source`, no line).
  static JobConfig from_sections(const nlohmann::json& sections, const std::string& source = "configuration");

  /// The settings as trainer_state.json keeps them: each at its JSON path ("schedule.lr",
  /// "layout.grad_accum", ...; the layout under "job"), unset optional values as null.
  nlohmann::json to_json() const;
  /// The inverse, from a trainer_state.json (also one written before the settings were all
  /// recorded: what it lacks keeps its default). ValueError naming the field.
  static JobConfig from_json(const nlohmann::json& state);

  bool operator==(const JobConfig& other) const { return to_json() == other.to_json(); }
  bool operator!=(const JobConfig& other) const { return !(*this == other); }
};

}  // namespace vorlen::train
