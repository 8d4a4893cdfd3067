#include "vorlen/train/trainer.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>

#include <signal.h>
#include <unistd.h>

#include "vorlen/common/errors.h"
#include "vorlen/core/log.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process.h"
#include "vorlen/io/json_file.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/data.h"
#include "vorlen/train/json_log.h"
#include "vorlen/train/signals.h"

namespace vorlen::train {

namespace ps = core::parallel_state;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

std::string fmt(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, x);
  return buf;
}

// "1:02:03" or "2:03".
std::string clock_time(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto s = static_cast<int64_t>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", (long long)(s / 3600), (long long)(s / 60 % 60),
                  (long long)(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
  return buf;
}

// UTC, ISO 8601 with milliseconds.
std::string now_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
  return buf;
}

std::string to_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v(s[2 * i]) << 4 | v(s[2 * i + 1]));
  return out;
}

// The random state of this process that training draws from (dropout), per global rank.
std::string cpu_rng_state() {
  auto gen = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  at::Tensor state = gen.get_state();
  return to_hex(state.data_ptr<uint8_t>(), static_cast<size_t>(state.numel()));
}

void set_cpu_rng_state(const std::string& hex) {
  const auto bytes = from_hex(hex);
  at::Tensor state = at::empty({static_cast<int64_t>(bytes.size())}, at::kByte);
  std::memcpy(state.data_ptr<uint8_t>(), bytes.data(), bytes.size());
  auto gen = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  gen.set_state(state);
}

pipe::EngineOptions engine_options(const TrainOptions& o, const TrainJob& job) {
  pipe::EngineOptions eo;
  eo.micro_batches(o.grad_accum)
      .lr(o.lr)
      .min_lr(o.min_lr.value_or(o.lr))
      .warmup_steps(o.warmup)
      .total_steps(std::max<int64_t>(o.steps, 1))
      .lr_schedule(o.min_lr ? "cosine" : "constant")
      .weight_decay(o.weight_decay)
      .beta1(o.beta1)
      .beta2(o.beta2)
      .eps(o.eps)
      .clip_grad(o.clip_grad)
      .zero(o.zero)
      .grad_reduce_dtype(job.grad_reduce_dtype);
  return eo;
}

// The run's samples: training and held-out evaluation data.
struct Datasets {
  TokenData train;
  std::optional<TokenData> eval;
};

Datasets open_data(const TrainOptions& o, int64_t seq_len, int64_t vocab) {
  const TokenFormat format = parse_token_format(o.data_format);
  TokenData data(o.data, seq_len, vocab, format);
  std::optional<TokenData> eval;
  if (o.eval_fraction > 0) {
    const int64_t n = data.num_samples();
    const int64_t held =
        std::max<int64_t>(1, static_cast<int64_t>(std::floor(static_cast<double>(n) * o.eval_fraction)));
    if (held >= n)
      throw ValueError(str_cat("--eval-fraction ", o.eval_fraction, " of the ", n, " samples of ", o.data,
                               " leaves none to train on"));
    eval = data.window(n - held, held);
    data = data.window(0, n - held);
  } else if (!o.eval_data.empty()) {
    eval.emplace(o.eval_data, seq_len, vocab, format);
  }
  return {std::move(data), std::move(eval)};
}

}  // namespace

// ---------------------------------------------------------------------------------------

void check_train_options(const TrainOptions& o, const model::llama::LlamaConfig& config, int64_t seq_len) {
  if (o.eval_fraction < 0 || o.eval_fraction >= 1)
    throw ValueError(str_cat("eval_fraction must lie in [0, 1), got ", o.eval_fraction));
  parse_token_format(o.data_format);
  if (o.resume.empty()) return;
  const Checkpoint c = open_checkpoint(o.resume);
  check_same_model(c, config);
  const int64_t saved_seq = c.state["layout"]["seq_len"].get<int64_t>();
  if (saved_seq != seq_len)
    throw ValueError(str_cat("--resume ", c.dir, ": trainer_state.json field \"layout.seq_len\" is ", saved_seq,
                             ", this run's --seq-len is ", seq_len, " (the data position counts samples of it)"));
  if (c.step > o.steps)
    throw ValueError(str_cat("--resume ", c.dir, " is at step ", c.step, ", beyond --steps ", o.steps,
                             " (--steps counts the steps of the whole run)"));
  if (!o.save.empty()) {
    // A run directory holds one run: the checkpoints of another would interleave with ours.
    std::error_code ec;
    if (fs::exists(fs::path(o.save) / kLatestName, ec)) {
      const std::string latest = resolve_step_dir(o.save);
      std::string other;
      try {
        other = io::read_json_file((fs::path(latest) / kTrainerStateName).string(), io::kTrainerStateJson)
                    .value("run_id", std::string());
      } catch (const std::exception&) {
      }
      if (!other.empty() && other != c.run_id)
        throw ValueError(str_cat("--resume ", c.dir, " is a step directory of run ", c.run_id, ", but --save ", o.save,
                                 " holds run ", other, ": resume a checkpoint of that run or save elsewhere"));
    }
  }
}

// ---------------------------------------------------------------------------------------

struct Trainer::Impl {
  TrainOptions o;
  TrainJob job;
  void say(const std::string& line) const {
    if (ps::get_rank() != 0) return;
    if (job.say)
      job.say(line);
    else
      std::cout << line << std::endl;
  }
};

Trainer::Trainer(TrainOptions options, TrainJob job) : impl_(new Impl{std::move(options), std::move(job)}) {
  if (!impl_->job.model) throw ValueError("Trainer needs a model");
  if (!impl_->job.stage_inputs) throw ValueError("Trainer needs a stage_inputs function");
}

Trainer::~Trainer() = default;

int Trainer::run() {
  const TrainOptions& o = impl_->o;
  const TrainJob& job = impl_->job;
  auto& model = *job.model;
  auto say = [this](const std::string& line) { impl_->say(line); };
  const model::llama::LlamaConfig base =
      model::llama::LlamaConfig::from_json_file((fs::path(o.model) / "config.json").string());
  const int64_t S = job.seq_len, B = job.micro_batch, M = o.grad_accum;
  const int64_t D = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank();
  const int tp = ps::get_tensor_model_parallel_world_size(), pp = ps::get_pipeline_model_parallel_world_size();
  const int64_t samples_per_step = B * M * D, tokens_per_step = samples_per_step * S;
  const bool rank0 = ps::get_rank() == 0;

  StopSignals signals;  // from the start: a request during loading stops at the first step boundary
  Datasets data = open_data(o, S, base.vocab_size());
  if (o.shuffle) data.train.shuffle(job.seed);
  say(str_cat("data: ", data.train.description(),
              data.eval ? str_cat("; held out for evaluation: ", data.eval->num_samples(), " samples") : ""));

  // Weights: the checkpoint's (any layout), or the model's through the per-stage cache.
  std::optional<Checkpoint> resumed;
  std::optional<StageState> stage;
  if (!o.resume.empty()) {
    std::string error;
    try {
      resumed = open_checkpoint(o.resume);
      stage = read_stage_state(*resumed, model, true);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!ps::get_world_group()->all_true(error.empty())) {
      if (!error.empty()) throw FormatError(str_cat("rank ", ps::get_rank(), ": cannot resume: ", error));
      throw FormatError("cannot resume: reading the checkpoint failed on another rank");
    }
    torch::NoGradGuard no_grad;
    auto params = model.state_dict();
    for (const auto& item : stage->weights) {
      at::Tensor* p = params.find(item.key());
      if (!p || !p->sizes().equals(item.value().sizes()))
        throw FormatError(str_cat(resumed->dir, ": tensor for ", item.key(), " has shape ", item.value().sizes(),
                                  ", the stage expects ", p ? p->sizes() : at::IntArrayRef{}));
      p->copy_(item.value());
    }
  } else {
    model.from_pretrained(o.model, o.cache_dir);
  }

  pipe::PipelineEngine engine(job.model, engine_options(o, job));
  // Parameter names in the optimiser's order (the engine takes module parameters that
  // require grad, in named_parameters order).
  std::vector<std::string> names;
  for (const auto& item : model.named_parameters())
    if (item.value().requires_grad()) names.push_back(item.key());
  if (names.size() != engine.trainable_parameters().size())
    throw AssertionError("the optimiser's parameters are not the module's trainable parameters");

  // The run's state: fresh, or continued from the checkpoint.
  std::string run_id;
  int64_t start_step = 0, start_samples = 0;
  json losses = json::array(), grad_norms = json::array(), evals = json::array();
  if (resumed) {
    const json& st = resumed->state;
    run_id = resumed->run_id;
    start_step = resumed->step;
    start_samples = st["samples_consumed"].get<int64_t>();
    losses = st["losses"];
    grad_norms = st.value("grad_norms", json::array());
    evals = st.value("eval", json::array());
    auto& opt = engine.optimizer();
    for (size_t i = 0; i < names.size(); ++i) {
      const at::Tensor* m = stage->exp_avg.find(names[i]);
      const at::Tensor* v = stage->exp_avg_sq.find(names[i]);
      if (!m || !v) throw FormatError(str_cat(resumed->dir, ": no optimizer moments for parameter ", names[i]));
      try {
        engine.load_moments(i, *m, *v);  // sharded: this replica's runs of them
      } catch (const ValueError& e) {
        throw FormatError(str_cat(resumed->dir, ": parameter ", names[i], ": ", e.what()));
      }
    }
    opt.set_step_count(st["optimizer_steps"].get<int64_t>());
    stage.reset();
    // Random state: per rank, at the same layout; at another, training draws afresh.
    const json& layout = st["layout"];
    const json rng = st.value("rng", json::object());
    if (layout["tp"] == tp && layout["pp"] == pp && layout["dp"] == D && rng.contains("cpu") && rng["cpu"].is_array() &&
        rng["cpu"].size() == static_cast<size_t>(ps::get_world_size()))
      set_cpu_rng_state(rng["cpu"][ps::get_rank()].get<std::string>());
    say(str_cat("resuming ", resumed->dir, " (run ", run_id, ") at step ", start_step, ", sample ", start_samples,
                "; saved at tp ", resumed->tp, " x pp ", resumed->pp, " x dp ", resumed->dp));
  } else {
    std::string id;
    if (rank0) {
      std::random_device rd;
      char buf[40];
      std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
      id = buf;
    }
    run_id = ps::get_world_group()->broadcast_string(id, 0);
  }

  std::optional<JsonLinesFile> log;
  if (!o.json_log.empty() && rank0) {
    log.emplace("--json-log", o.json_log);
    json header = {{"event", "start"},
                   {"time", now_iso()},
                   {"run_id", run_id},
                   {"command", job.command_line},
                   {"layout", {{"tp", tp}, {"pp", pp}, {"dp", D}, {"zero", o.zero}}},
                   {"job", job.settings},
                   {"steps", o.steps},
                   {"start_step", start_step}};
    if (resumed) header["resumed_from"] = resumed->dir;
    log->append(nlohmann::ordered_json(header));
  }
  say(str_cat("training ", model::llama::model_parameters(base), " parameters: tp ", tp, " x pp ", pp, " x dp ", D,
              ", ", data.train.num_samples(), " samples of ", S, " tokens, ", tokens_per_step, " tokens per step"));

  std::optional<CheckpointWriter> writer;
  if (!o.save.empty()) {
    writer.emplace(o.save, o.model, o.keep_last);
    if (!o.save_dtype.empty()) writer->set_save_dtype(model::llama::dtype_from_name(o.save_dtype));
  }

  // The state a checkpoint of `step` records; collective (the random states are gathered).
  auto trainer_state = [&](int64_t step) {
    std::vector<std::string> rng;
    {
      const std::string mine = cpu_rng_state();
      at::Tensor buf = at::empty({static_cast<int64_t>(mine.size())}, at::kByte);
      std::memcpy(buf.data_ptr<uint8_t>(), mine.data(), mine.size());
      for (const auto& t : ps::get_world_group()->all_gather(buf))
        rng.emplace_back(reinterpret_cast<const char*>(t.data_ptr<uint8_t>()), static_cast<size_t>(t.numel()));
    }
    const int64_t samples = start_samples + (step - start_step) * samples_per_step;
    json model_settings = json::object();
    for (const char* k : {"device", "seq_len", "partition_method", "one_layerspec", "split_dlayer",
                          "checkpoint_interval", "checkpoint_grad_step"})
      if (model.config->json().contains(k)) model_settings[k] = model.config->json()[k];
    return json{{"format", "vorlen-trainer-state"},
                {"version", 1},
                {"vorlen_version", VORLEN_VERSION},
                {"run_id", run_id},
                {"step", step},
                {"optimizer_steps", engine.global_steps()},
                {"samples_consumed", samples},
                {"schedule",
                 {{"kind", o.min_lr ? "cosine" : "constant"},
                  {"lr", o.lr},
                  {"min_lr", o.min_lr.value_or(o.lr)},
                  {"warmup_steps", o.warmup},
                  {"total_steps", o.steps},
                  {"position", engine.global_steps()},
                  {"last_lr", engine.last_lr()}}},
                {"optimizer",
                 {{"name", "adamw"},
                  {"beta1", o.beta1},
                  {"beta2", o.beta2},
                  {"eps", o.eps},
                  {"weight_decay", o.weight_decay},
                  {"clip_grad", o.clip_grad},
                  {"zero", o.zero}}},
                {"data",
                 {{"path", o.data},
                  {"format", o.data_format},
                  {"num_samples", data.train.num_samples()},
                  {"samples_per_step", samples_per_step},
                  {"epoch", samples / data.train.num_samples()},
                  {"shuffle", o.shuffle},
                  {"shuffle_seed", job.seed},
                  {"eval_fraction", o.eval_fraction}}},
                {"seed", job.seed},
                {"rng", {{"cpu", rng}}},
                {"layout",
                 {{"tp", tp},
                  {"pp", pp},
                  {"dp", D},
                  {"layout", job.settings.value("layout", std::string())},
                  {"micro_batch", B},
                  {"grad_accum", M},
                  {"seq_len", S}}},
                {"model_settings", model_settings},
                {"job", job.settings},
                {"losses", losses},
                {"grad_norms", grad_norms},
                {"eval", evals}};
  };

  auto commit = [&] {
    writer->commit();
    const auto& s = writer->last_saved();
    say(str_cat("saved checkpoint ", s.dir, " (", s.files, " files, ", fmt("%.1f", s.bytes / 1e6), " MB, ",
                fmt("%.2f", s.seconds), " s)"));
  };
  int64_t saved_step = -1;
  auto save = [&](int64_t step) {
    if (!writer || saved_step == step) return;
    const json state = trainer_state(step);
    // Full moments on the ranks that write them (gathered over the replicas when sharded), so
    // the files are the same with or without sharding.
    const auto moments = engine.full_moments(model.save_rank.count(ps::get_rank()) > 0);
    writer->start(step, model, moments.exp_avg, moments.exp_avg_sq, names, state, o.background_save);
    saved_step = step;
    if (!o.background_save) commit();
  };

  auto evaluate = [&](int64_t step) {
    if (!data.eval) return;
    double sum = 0;
    for (int64_t call = 0; call < o.eval_batches; ++call) {
      sum += engine.eval_batch([&](int m) {
        auto [ids, targets] = data.eval->batch(((call * D + d) * M + m) * B, B);
        return job.stage_inputs(ids, targets);
      });
    }
    const double loss = sum / static_cast<double>(o.eval_batches);
    evals.push_back({{"step", step}, {"loss", loss}});
    say(str_cat("eval step ", step, " loss ", fmt("%.4f", loss), " ppl ", fmt("%.3f", std::exp(loss))));
    if (log)
      log->append(
          {{"event", "eval"}, {"step", step}, {"eval_loss", loss}, {"eval_ppl", std::exp(loss)}, {"time", now_iso()}});
  };

  const char* hook = std::getenv("VORLEN_TEST_SIGNAL");
  const int64_t test_signal_step = hook && *hook ? std::atoll(hook) : -1;
  const auto t_start = Clock::now();
  double first_loss = 0, loss = 0, total_s = 0;
  int64_t step = start_step;
  int stop_signal = 0;
  while (step < o.steps) {
    const int64_t first_sample = start_samples + (step - start_step) * samples_per_step;
    const auto t0 = Clock::now();
    core::set_activity(str_cat("step ", step + 1));  // named by a communication error
    loss = engine.train_batch([&](int m) {
      auto [ids, targets] = data.train.batch(first_sample + (d * M + m) * B, B);
      return job.stage_inputs(ids, targets);
    });
    ++step;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    total_s += s;
    const double grad_norm = engine.last_grad_norm();
    if (!std::isfinite(loss) || !std::isfinite(grad_norm)) {
      // Every rank sees the same reduced loss and norm, so every rank stops here.
      say(str_cat("step ", step, "/", o.steps, ": loss ", loss, ", grad_norm ", grad_norm,
                  " is not finite: training stopped; nothing is saved from this state",
                  writer ? " (the last periodic checkpoint is the last good state)" : ""));
      if (writer && writer->pending()) commit();
      return 1;
    }
    if (step == start_step + 1) first_loss = loss;
    losses.push_back(loss);
    grad_norms.push_back(grad_norm);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t_start).count();
    const double eta = elapsed / static_cast<double>(step - start_step) * static_cast<double>(o.steps - step);
    say(str_cat("step ", step, "/", o.steps, " loss ", fmt("%.4f", loss), " grad_norm ", fmt("%.4f", grad_norm), " lr ",
                fmt("%.3e", engine.last_lr()), " tokens/s ", fmt("%.0f", tokens_per_step / s), " elapsed ",
                clock_time(elapsed), " eta ", clock_time(eta)));
    if (log)
      log->append({{"step", step},
                   {"loss", loss},
                   {"grad_norm", grad_norm},
                   {"lr", engine.last_lr()},
                   {"tokens_per_s", std::round(tokens_per_step / s * 10) / 10},
                   {"time", now_iso()},
                   {"elapsed_s", std::round(elapsed * 1000) / 1000}});

    // Test hook: VORLEN_TEST_SIGNAL="STEP" makes global rank 0 send SIGTERM to its launcher
    // (or to itself when it has none) after step STEP, as a scheduler would.
    if (rank0 && test_signal_step == step) ::kill(core::launched_by_launcher() ? ::getppid() : ::getpid(), SIGTERM);

    // Step boundary: every rank learns whether any rank was asked to stop and whether every
    // rank's background writes are done, in one small all-reduce.
    at::Tensor flags = at::zeros({2}, at::kLong);
    flags[0] = signals.requested();
    flags[1] = writer && writer->pending() && !writer->writes_done() ? 1 : 0;
    ps::get_world_group()->all_reduce(flags, core::ReduceOp::MAX);
    stop_signal = static_cast<int>(flags[0].item<int64_t>());
    if (writer && writer->pending() && flags[1].item<int64_t>() == 0) commit();

    if (o.eval_every > 0 && step % o.eval_every == 0 && step < o.steps) evaluate(step);
    if (stop_signal) break;
    if (o.save_every > 0 && step % o.save_every == 0 && step < o.steps) save(step);
  }
  if (stop_signal) {
    say(str_cat("stopping at step ", step, " on signal ", stop_signal, " (", ::strsignal(stop_signal), ")",
                writer ? ": saving a checkpoint" : ""));
    if (writer) save(step);
    if (writer && writer->pending()) commit();
    if (log) log->close();
    return 128 + stop_signal;
  }
  const int64_t ran = step - start_step;
  if (ran > 0)
    say(str_cat("done: ", ran, " steps in ", fmt("%.1f", total_s), " s, loss ", fmt("%.4f", first_loss), " -> ",
                fmt("%.4f", loss), ", ", fmt("%.0f", tokens_per_step * ran / total_s), " tokens/s"));
  if (o.eval_every > 0 || data.eval) evaluate(step);
  if (writer) {
    if (ran > 0 || !resumed) save(step);
    if (writer->pending()) commit();
  }
  if (log) log->close();
  return 0;
}

}  // namespace vorlen::train
