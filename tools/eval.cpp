// vorlen eval: the mean cross entropy of a checkpoint over N micro-batches of the data (from
// --skip-samples on), its perplexity and the positions counted, as one line or (--json) one
// JSON object on standard output (everything else goes to standard error), optionally with
// the first micro-batch's full-vocabulary logits as .npy.
// The checkpoint is a Hugging Face directory or a training checkpoint (a --save directory or
// one of its step directories, checked against its manifest, read at any layout).
#include <torch/torch.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "tools/result_output.h"
#include "vorlen/common/json_text.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/npy.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/checkpoint_model.h"
#include "vorlen/train/data.h"
#include "vorlen/train/token_cache.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;

namespace {

struct EvalOptions {
  std::string model;
  std::string data;
  std::string data_format = "auto";
  std::string tokenizer;  // tokenizes a text --data first; empty: --data holds token ids
  std::string field = "text";
  bool append_eos = true;
  std::string cache_dir;  // empty: "<model>-parallel"
  std::string lora;       // a LoRA adapter directory; empty: none
  /// Samples skipped before the first scored one.
  int64_t skip_samples = 0;
  ModelLayout job;
  /// Micro-batches scored, a multiple of the data-parallel size.
  int64_t batches = 1;
  /// Where to write the first micro-batch's logits [B, S, V] (float32 .npy); empty: nowhere.
  std::string logits;
  /// The result as one JSON object instead of a line.
  bool json = false;
};

train::CorpusOptions corpus_of(const EvalOptions& o) {
  return train::corpus_options(train::DataConfig().field(o.field).append_eos(o.append_eos));
}

void check_eval_options(const EvalOptions& o, int world) {
  check_input_path("model", o.model, true);
  check_input_path("data", o.data, false);
  // A directory that is no checkpoint is a usage error; a training checkpoint that does not
  // match its manifest a failure.
  model::llama::LlamaConfig base;
  if (train::is_training_checkpoint(o.model))
    base = train::checkpoint_model_config(o.model);
  else
    as_usage_error([&] { base = train::checkpoint_model_config(o.model); });
  train::parse_token_format(o.data_format);
  as_usage_error(
      [&] { train::check_text_data({o.data}, o.tokenizer, o.data_format, base.vocab_size(), o.model, corpus_of(o)); });
  validate_job(o.job, base, world);
  if (!o.lora.empty()) read_lora_flag(o.lora, base);
  const int64_t D = o.job.dp(world);
  if (o.batches < 1) throw UsageError(str_cat("--batches (", o.batches, ") must be positive"));
  if (o.batches % D != 0)
    throw UsageError(
        str_cat("--batches (", o.batches, ") must be a positive multiple of the data-parallel size (", D, ")"));
  const std::vector<InputPath> inputs = {{"model", o.model, true}, {"data", o.data, false}, {"lora", o.lora, true}};
  check_not_input("logits", o.logits, inputs);
  check_not_input("cache-dir", o.cache_dir, inputs);
  if (o.job.virtual_stages() > 1 && (o.batches / D) % o.job.pp() != 0)
    throw UsageError(str_cat("--batches (", o.batches, ") with --virtual-stages ", o.job.virtual_stages(),
                             " must be a multiple of the data-parallel size x pp (", D * o.job.pp(),
                             "): the interleaved schedule runs whole groups of pp micro-batches"));
  if (!o.logits.empty()) check_output_path("logits", o.logits, false);
  check_memory(o.job, base, world, 1, false);
}

int evaluate(const EvalOptions& o, ResultOutput& result) {
  const ModelLayout& spec = o.job;
  const auto base = train::checkpoint_model_config(o.model);
  validate_job(spec, base, ps::get_world_size());
  warn_layout("eval", spec, base);
  std::string data_file = o.data;
  for (const auto& cache : train::text_data_caches({o.data}, o.tokenizer, o.cache_dir, corpus_of(o)))
    data_file = train::token_file_on_ranks(cache, say0);
  train::TokenData data(data_file, spec.seq_len(), base.vocab_size(), train::parse_token_format(o.data_format));
  auto model = train::load_checkpoint_model(spec, o.model, o.cache_dir);
  if (!o.lora.empty()) train::attach_adapter(*model, read_lora_flag(o.lora, base));
  const int64_t N = o.batches;
  const int64_t D = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank(), B = spec.micro_batch();

  // The first micro-batch's logits, gathered over the tensor group on the last stage.
  // The last stage also notes the first micro-batch whose logits are not finite.
  at::Tensor first_logits;
  const bool want_logits = !o.logits.empty();
  // This replica's batches in the order the last stage scores them (its micro-batch order).
  int64_t scored = 0, first_bad_batch = -1;
  model->on_last_stage_outputs = [&](const pipe::Activations& out) {
    if (first_bad_batch < 0 && !at::isfinite(out[0].detach()).all().item<bool>()) first_bad_batch = scored;
    ++scored;
    if (!want_logits || first_logits.defined()) return;
    auto parts = ps::get_tensor_model_parallel_group()->all_gather(out[0].detach().to(at::kFloat).contiguous());
    first_logits = at::cat(parts, -1).narrow(1, 0, spec.seq_len()).contiguous();
  };
  // The interleaved schedule runs groups of pp micro-batches; each call then covers that many
  // batches of this replica (its batches stay those of a one-batch call, in order).
  const int64_t per_call = spec.virtual_stages() > 1 ? spec.pp() : 1;
  pipe::PipelineEngine engine(
      model, pipe::EngineOptions().micro_batches(static_cast<int>(per_call)).broadcast_parameters(false));
  double sum = 0;
  for (int64_t call = 0; call < N / D / per_call; ++call) {
    sum += static_cast<double>(per_call) * engine.eval_batch([&](int m) {
      const int64_t batch = call * per_call + m;
      auto [ids, targets] = data.batch(o.skip_samples + (batch * D + d) * B, B);
      return stage_inputs(spec, ids, targets);
    });
  }
  // Every batch holds B x S scored positions, so the mean of batch means is the mean over
  // all positions.
  const double loss = sum / static_cast<double>(N / D);
  // Non-finite logits are an error on every rank, naming the first such micro-batch.
  at::Tensor bad = at::full({1}, first_bad_batch < 0 ? N : first_bad_batch * D + d, at::kLong);
  ps::get_world_group()->all_reduce(bad, core::ReduceOp::MIN);
  const int64_t bad_batch = bad.item<int64_t>();
  if (bad_batch < N || !std::isfinite(loss)) {
    const int64_t at = bad_batch < N ? bad_batch : 0;
    throw FormatError(str_cat(o.model, ": the model's logits are not finite (NaN or Inf)",
                              bad_batch < N
                                  ? str_cat(" in micro-batch ", at, " (samples from ", o.skip_samples + at * B, ")")
                                  : std::string(),
                              ", loss ", loss, ": its weights hold NaN or Inf values or overflow; no loss reported",
                              want_logits ? ", no logits written" : ""));
  }
  if (want_logits && first_logits.defined() && d == 0 && ps::get_tensor_model_parallel_rank() == 0)
    io::save_npy(o.logits, first_logits);
  ps::barrier();
  if (ps::get_rank() != 0) return 0;
  // Every scored position of every batch counts (B x S of each).
  const int64_t tokens = N * B * spec.seq_len();
  const double perplexity = std::exp(loss);
  if (o.json) {
    result.write(json_dump(nlohmann::ordered_json{{"loss", loss},
                                                  {"perplexity", perplexity},
                                                  {"tokens", tokens},
                                                  {"batches", N},
                                                  {"samples", N * B},
                                                  {"seq_len", spec.seq_len()},
                                                  {"model", o.model},
                                                  {"data", o.data}}));
  } else {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "loss %.17g perplexity %.10g tokens %lld", loss, perplexity,
                  static_cast<long long>(tokens));
    result.write(buf);
  }
  return 0;
}

struct EvalCommand {
  LaunchOptions launch;
  EvalOptions eval;
};

const OptionTable<EvalCommand>& eval_command() {
  static const OptionTable<EvalCommand> table = [] {
    using O = EvalOptions;
    OptionTable<O> t;
    t.section("input");
    t.value(
         "model", &O::model, "DIR",
         "Hugging Face checkpoint directory, or a training checkpoint (a vorlen train --save directory or one of its "
         "step directories)")
        .required();
    t.value("data", &O::data, "FILE", kDataHelp).required();
    t.value("data-format", &O::data_format, "FORMAT", "how --data is read").choices(data_format_choices());
    t.value("tokenizer", &O::tokenizer, "DIR|FILE",
            "tokenize a text --data first, as vorlen train --tokenizer does (a *.jsonl file: one document per line); a "
            ".npy is read as token ids")
        .default_text("none: --data holds token ids");
    t.value("field", &O::field, "NAME", "the field of each *.jsonl line that holds its document's text");
    t.on("append-eos", &O::append_eos, "end each tokenized document with the tokenizer's eos token, as train does");
    t.off("no-append-eos", &O::append_eos, "documents follow each other with nothing between");
    t.value("cache-dir", &O::cache_dir, "DIR", "per-stage cache of the converted weights")
        .default_text(
            "none at tp 1 from safetensors; else DIR-parallel beside --model, or $XDG_CACHE_HOME/vorlen/NAME-HASH "
            "(~/.cache/vorlen/...) when that cannot be written");
    t.value("lora", &O::lora, "ADAPTER", kLoraHelp).default_text("none");
    t.include(&O::job, layout_options(LayoutUse::kEvaluation));
    t.section("evaluation");
    t.value("batches", &O::batches, "N",
            "micro-batches to score, from --skip-samples on; a multiple of the "
            "data-parallel size")
        .max(1 << 30);
    t.value("skip-samples", &O::skip_samples, "N", "start at sample N (e.g. past the samples training used)")
        .min(0)
        .max(int64_t(1) << 50);
    t.value("logits", &O::logits, "OUT.npy", "write the first micro-batch's logits [B, S, vocab] as float32")
        .default_text("none");
    t.on("json", &O::json,
         "print the result as one JSON object: loss, perplexity, tokens, batches, samples, seq_len, model, data");
    OptionTable<EvalCommand> c("vorlen eval --model DIR --data FILE [options]",
                               "The mean cross entropy of a checkpoint over N micro-batches of the data.\n"
                               "Prints 'loss L perplexity P tokens T' on standard output: the mean over all\n"
                               "evaluated positions, exp(L) and how many positions were counted; everything\n"
                               "else goes to standard error.");
    c.include(&EvalCommand::launch, launch_options());
    c.include(&EvalCommand::eval, t);
    return c;
  }();
  return table;
}

}  // namespace

int cmd_eval(const Args& args) {
  const auto& table = eval_command();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const EvalCommand c = table.parse(args);
  ResultOutput result;
  return run_distributed({"eval", table.without(args, launcher_only_options()), c.launch,
                          [&](int world) {
                            check_eval_options(c.eval, world);
                            if (c.launch.nproc > 0 || world == 1)
                              for (const auto& cache : train::text_data_caches({c.eval.data}, c.eval.tokenizer,
                                                                               c.eval.cache_dir, corpus_of(c.eval)))
                                cache.build([](const std::string& line) { std::cout << line << std::endl; });
                          },
                          [&] { return evaluate(c.eval, result); }});
}

}  // namespace vorlen::tools
