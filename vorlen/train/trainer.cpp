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

#include "vorlen/common/errors.h"
#include "vorlen/core/log.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/json_file.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/json_log.h"
#include "vorlen/train/token_cache.h"

namespace vorlen::train {

namespace ps = core::parallel_state;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using model::llama::LlamaConfig;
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

pipe::EngineOptions engine_options(const JobConfig& c) {
  const ScheduleConfig& s = c.schedule;
  const OptimizerConfig& o = c.optimizer;
  pipe::EngineOptions eo;
  eo.micro_batches(s.grad_accum())
      .lr(s.lr())
      .min_lr(s.min_lr().value_or(s.lr()))
      .warmup_steps(s.warmup())
      .total_steps(std::max<int64_t>(s.steps(), 1))
      .lr_schedule(s.min_lr() ? "cosine" : "constant")
      .weight_decay(o.weight_decay())
      .beta1(o.beta1())
      .beta2(o.beta2())
      .eps(o.eps())
      .clip_grad(o.clip_grad())
      .zero(o.zero())
      .grad_reduce_dtype(model::llama::dtype_from_name(c.layout.grad_reduce_dtype()));
  return eo;
}

// A token file of the run: `path` itself, or the tokens of a text file (collective).
std::string token_file(const JobConfig& c, const std::string& path,
                       const std::function<void(const std::string&)>& say) {
  for (const auto& cache : text_data_caches({path}, c.data.tokenizer(), c.model.cache_dir()))
    return token_file_on_ranks(cache, say);
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void check_resume(const JobConfig& c, const LlamaConfig& config) {
  const std::string& resume = c.checkpoint.resume();
  if (resume.empty()) return;
  const Checkpoint k = open_checkpoint(resume);
  check_same_model(k, config);
  const int64_t saved_seq = k.state["layout"]["seq_len"].get<int64_t>();
  if (saved_seq != c.layout.seq_len())
    throw ValueError(str_cat("`resume` ", k.dir, ": trainer_state.json field \"layout.seq_len\" is ", saved_seq,
                             ", this run's `seq_len` is ", c.layout.seq_len(),
                             " (the data position counts samples of it)"));
  if (k.step > c.schedule.steps())
    throw ValueError(str_cat("`resume` ", k.dir, " is at step ", k.step, ", beyond `steps` ", c.schedule.steps(),
                             " (`steps` counts the steps of the whole run)"));
  const std::string& save = c.checkpoint.save();
  if (save.empty()) return;
  // A run directory holds one run: the checkpoints of another would interleave with ours.
  std::error_code ec;
  if (!fs::exists(fs::path(save) / kLatestName, ec)) return;
  const std::string latest = resolve_step_dir(save);
  std::string other;
  try {
    other = io::read_json_file((fs::path(latest) / kTrainerStateName).string(), io::kTrainerStateJson)
                .value("run_id", std::string());
  } catch (const std::exception&) {
  }
  if (!other.empty() && other != k.run_id)
    throw ValueError(str_cat("`resume` ", k.dir, " is a step directory of run ", k.run_id, ", but `save` ", save,
                             " holds run ", other, ": resume a checkpoint of that run or save elsewhere"));
}

// ---------------------------------------------------------------------------------------

struct Trainer::Impl {
  JobConfig c;
  TrainerSetup setup;

  std::shared_ptr<model::llama::LlamaForCausalLMPipe> model;
  std::unique_ptr<pipe::PipelineEngine> engine;
  std::vector<std::string> names;  // parameter names in the optimiser's order
  std::shared_ptr<DataSource> train_data, eval_data;
  std::optional<CheckpointWriter> writer;
  std::optional<JsonLinesFile> log;

  int64_t S = 0, B = 0, M = 0, D = 1, d = 0, samples_per_step = 0, tokens_per_step = 0;
  int tp = 1, pp = 1;
  bool rank0 = true;

  std::string run_id, resumed_from;
  int64_t start_step = 0, start_samples = 0, step = 0, saved_step = -1;
  json losses = json::array(), grad_norms = json::array(), evals = json::array();
  int agreed_stop = 0;
  bool poisoned = false;  // a non-finite step happened
  bool finished_once = false;
  double first_loss = 0, last_loss = 0, total_s = 0;
  std::optional<Clock::time_point> t_start;

  std::vector<std::function<void(const StepFigures&)>> step_callbacks;
  std::vector<std::function<void(const EvalFigures&)>> eval_callbacks;
  std::vector<std::function<void(const SaveFigures&)>> save_callbacks;

  void say(const std::string& line) const {
    if (!rank0) return;
    if (setup.say)
      setup.say(line);
    else
      std::cout << line << std::endl;
  }

  std::vector<at::Tensor> inputs(DataSource& src, int64_t first) const {
    auto [ids, targets] = src.samples(first, B);
    if (ids.dim() != 2 || ids.size(0) != B || ids.size(1) != S || !targets.sizes().equals(ids.sizes()))
      throw ValueError(str_cat("the data source gave samples of shape ", ids.sizes(), " and ", targets.sizes(), " for ",
                               B, " samples of `seq_len` ", S));
    return model::llama::stage_inputs(c.layout, ids.to(at::kLong), targets.to(at::kLong));
  }

  void setup_run();
  void load_weights(std::optional<Checkpoint>& resumed, std::optional<StageState>& stage);
  json trainer_state(int64_t at_step);
  void commit();
};

void Trainer::Impl::setup_run() {
  const int world = ps::get_world_size();
  rank0 = ps::get_rank() == 0;
  // The model's Hugging Face config: the checkpoint's, or the given model's.
  const LlamaConfig base = !c.model.model().empty() || !setup.model ? model::llama::load_model_config(c.model.model())
                                                                    : LlamaConfig(setup.model->config->json());
  {
    // What the caller gave in place of a setting counts as set.
    JobConfig checked = c;
    if (checked.model.model().empty() && setup.model) checked.model.model("(the given model)");
    if (checked.data.data().empty() && setup.train_data) checked.data.data("(the given data source)");
    checked.validate(base, world);
  }
  check_text_data(
      {setup.train_data ? std::string() : c.data.data(), setup.eval_data ? std::string() : c.eval.eval_data()},
      c.data.tokenizer(), c.data.data_format(), base.vocab_size(), c.model.model());
  check_resume(c, base);

  // Data first: a bad file is refused before any weight is read.
  auto say_fn = [this](const std::string& line) { say(line); };
  const int64_t vocab = base.vocab_size();
  S = c.layout.seq_len();
  B = c.layout.micro_batch();
  M = c.schedule.grad_accum();
  const TokenFormat format = parse_token_format(c.data.data_format());
  train_data = setup.train_data;
  eval_data = setup.eval_data;
  if (!train_data) {
    TokenData data(token_file(c, c.data.data(), say_fn), S, vocab, format);
    std::optional<TokenData> held;
    if (c.eval.eval_fraction() > 0 && !eval_data) {
      const int64_t n = data.num_samples();
      const int64_t h =
          std::max<int64_t>(1, static_cast<int64_t>(std::floor(static_cast<double>(n) * c.eval.eval_fraction())));
      if (h >= n)
        throw ValueError(str_cat("`eval_fraction` ", c.eval.eval_fraction(), " of the ", n, " samples of ",
                                 c.data.data(), " leaves none to train on"));
      held = data.window(n - h, h);
      data = data.window(0, n - h);
    }
    if (c.data.shuffle()) data.shuffle(c.layout.seed());
    train_data = std::make_shared<TokenDataSource>(std::move(data));
    if (held) eval_data = std::make_shared<TokenDataSource>(std::move(*held));
  } else if (c.eval.eval_fraction() > 0 && !eval_data) {
    throw ValueError(
        "`eval_fraction` holds out part of `data`; with a data source of the caller's, give an "
        "evaluation source instead");
  }
  if (!eval_data && !c.eval.eval_data().empty())
    eval_data =
        std::make_shared<TokenDataSource>(TokenData(token_file(c, c.eval.eval_data(), say_fn), S, vocab, format));
  say(str_cat("data: ", train_data->description(),
              eval_data && c.eval.eval_fraction() > 0
                  ? str_cat("; held out for evaluation: ", eval_data->num_samples(), " samples")
                  : ""));

  // The model and its weights: the checkpoint's (any layout), or the model's own.
  model = setup.model ? setup.model : model::llama::build_model(c.layout, base);
  std::optional<Checkpoint> resumed;
  std::optional<StageState> stage;
  load_weights(resumed, stage);

  engine = std::make_unique<pipe::PipelineEngine>(model, engine_options(c));
  for (const auto& item : model->named_parameters())
    if (item.value().requires_grad()) names.push_back(item.key());
  if (names.size() != engine->trainable_parameters().size())
    throw AssertionError("the optimiser's parameters are not the module's trainable parameters");

  D = ps::get_data_parallel_world_size();
  d = ps::get_data_parallel_rank();
  tp = ps::get_tensor_model_parallel_world_size();
  pp = ps::get_pipeline_model_parallel_world_size();
  samples_per_step = B * M * D;
  tokens_per_step = samples_per_step * S;

  // The run's state: fresh, or continued from the checkpoint.
  if (resumed) {
    const json& st = resumed->state;
    run_id = resumed->run_id;
    resumed_from = resumed->dir;
    start_step = resumed->step;
    start_samples = st["samples_consumed"].get<int64_t>();
    losses = st["losses"];
    grad_norms = st.value("grad_norms", json::array());
    evals = st.value("eval", json::array());
    for (size_t i = 0; i < names.size(); ++i) {
      const at::Tensor* m = stage->exp_avg.find(names[i]);
      const at::Tensor* v = stage->exp_avg_sq.find(names[i]);
      if (!m || !v) throw FormatError(str_cat(resumed->dir, ": no optimizer moments for parameter ", names[i]));
      try {
        engine->load_moments(i, *m, *v);  // sharded: this replica's runs of them
      } catch (const ValueError& e) {
        throw FormatError(str_cat(resumed->dir, ": parameter ", names[i], ": ", e.what()));
      }
    }
    engine->optimizer().set_step_count(st["optimizer_steps"].get<int64_t>());
    stage.reset();
    // Random state: per rank, at the same layout; at another, training draws afresh.
    const json& layout = st["layout"];
    const json rng = st.value("rng", json::object());
    if (layout["tp"] == tp && layout["pp"] == pp && layout["dp"] == D && rng.contains("cpu") && rng["cpu"].is_array() &&
        rng["cpu"].size() == static_cast<size_t>(world))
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
  step = start_step;

  if (!c.logging.json_log().empty() && rank0) {
    log.emplace("`json_log`", c.logging.json_log());
    json header = {{"event", "start"},
                   {"time", now_iso()},
                   {"run_id", run_id},
                   {"command", setup.command_line},
                   {"layout", {{"tp", tp}, {"pp", pp}, {"dp", D}, {"zero", c.optimizer.zero()}}},
                   {"job", c.layout.to_json()},
                   {"steps", c.schedule.steps()},
                   {"start_step", start_step}};
    if (resumed) header["resumed_from"] = resumed->dir;
    log->append(nlohmann::ordered_json(header));
  }
  say(str_cat("training ", model::llama::model_parameters(base), " parameters: tp ", tp, " x pp ", pp, " x dp ", D,
              ", ", train_data->num_samples(), " samples of ", S, " tokens, ", tokens_per_step, " tokens per step"));

  if (!c.checkpoint.save().empty()) {
    writer.emplace(c.checkpoint.save(), c.model.model(), c.checkpoint.keep_last());
    if (!c.checkpoint.save_dtype().empty())
      writer->set_save_dtype(model::llama::dtype_from_name(c.checkpoint.save_dtype()));
  }
}

void Trainer::Impl::load_weights(std::optional<Checkpoint>& resumed, std::optional<StageState>& stage) {
  if (c.checkpoint.resume().empty()) {
    if (!setup.model) model->from_pretrained(c.model.model(), c.model.cache_dir());
    return;
  }
  std::string error;
  try {
    resumed = open_checkpoint(c.checkpoint.resume());
    stage = read_stage_state(*resumed, *model, true);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ps::get_world_group()->all_true(error.empty())) {
    if (!error.empty()) throw FormatError(str_cat("rank ", ps::get_rank(), ": cannot resume: ", error));
    throw FormatError("cannot resume: reading the checkpoint failed on another rank");
  }
  torch::NoGradGuard no_grad;
  auto params = model->state_dict();
  for (const auto& item : stage->weights) {
    at::Tensor* p = params.find(item.key());
    if (!p || !p->sizes().equals(item.value().sizes()))
      throw FormatError(str_cat(resumed->dir, ": tensor for ", item.key(), " has shape ", item.value().sizes(),
                                ", the stage expects ", p ? p->sizes() : at::IntArrayRef{}));
    p->copy_(item.value());
  }
}

// The state a checkpoint of `at_step` records: the run's settings where trainer_state.json
// keeps them (config.h), with the run's facts beside them. Collective (the random states are
// gathered).
json Trainer::Impl::trainer_state(int64_t at_step) {
  std::vector<std::string> rng;
  {
    const std::string mine = cpu_rng_state();
    at::Tensor buf = at::empty({static_cast<int64_t>(mine.size())}, at::kByte);
    std::memcpy(buf.data_ptr<uint8_t>(), mine.data(), mine.size());
    for (const auto& t : ps::get_world_group()->all_gather(buf))
      rng.emplace_back(reinterpret_cast<const char*>(t.data_ptr<uint8_t>()), static_cast<size_t>(t.numel()));
  }
  const int64_t samples = start_samples + (at_step - start_step) * samples_per_step;
  json model_settings = json::object();
  for (const auto& k : LlamaConfig::training_fields())
    if (model->config->json().contains(k)) model_settings[k] = model->config->json()[k];
  const int64_t n = train_data->num_samples();
  json facts = {
      {"format", "vorlen-trainer-state"},
      {"version", 1},
      {"vorlen_version", VORLEN_VERSION},
      {"run_id", run_id},
      {"step", at_step},
      {"optimizer_steps", engine->global_steps()},
      {"samples_consumed", samples},
      {"schedule",
       {{"kind", c.schedule.min_lr() ? "cosine" : "constant"},
        {"position", engine->global_steps()},
        {"last_lr", engine->last_lr()}}},
      {"optimizer", {{"name", "adamw"}}},
      {"data",
       {{"num_samples", n},
        {"samples_per_step", samples_per_step},
        {"epoch", n > 0 ? json(samples / n) : json(nullptr)},
        {"shuffle_seed", c.layout.seed()}}},
      {"seed", c.layout.seed()},
      {"rng", {{"cpu", rng}}},
      {"layout",
       {{"tp", tp}, {"pp", pp}, {"dp", D}, {"layout", c.layout.layout()}, {"micro_batch", B}, {"seq_len", S}}},
      {"model_settings", model_settings},
      {"losses", losses},
      {"grad_norms", grad_norms},
      {"eval", evals}};
  json state = c.to_json();
  state.merge_patch(facts);
  return state;
}

void Trainer::Impl::commit() {
  const int64_t at_step = writer->pending_step();
  writer->commit();
  const auto& s = writer->last_saved();
  say(str_cat("saved checkpoint ", s.dir, " (", s.files, " files, ", fmt("%.1f", s.bytes / 1e6), " MB, ",
              fmt("%.2f", s.seconds), " s)"));
  const SaveFigures f{at_step, s.dir, s.files, s.bytes, s.seconds};
  for (const auto& cb : save_callbacks) cb(f);
}

// ---------------------------------------------------------------------------------------

Trainer::Trainer(JobConfig config, TrainerSetup setup) : impl_(new Impl) {
  impl_->c = std::move(config);
  impl_->setup = std::move(setup);
  impl_->setup_run();
}

Trainer::~Trainer() = default;

const JobConfig& Trainer::config() const { return impl_->c; }
model::llama::LlamaForCausalLMPipe& Trainer::model() { return *impl_->model; }
int64_t Trainer::step() const { return impl_->step; }
bool Trainer::finished() const { return impl_->step >= impl_->c.schedule.steps(); }
bool Trainer::stopping() const { return impl_->agreed_stop != 0; }

void Trainer::request_stop(int reason) noexcept {
  int none = 0;
  stop_request_.compare_exchange_strong(none, reason > 0 ? reason : 1);
}

void Trainer::on_step(std::function<void(const StepFigures&)> cb) { impl_->step_callbacks.push_back(std::move(cb)); }
void Trainer::on_eval(std::function<void(const EvalFigures&)> cb) { impl_->eval_callbacks.push_back(std::move(cb)); }
void Trainer::on_save(std::function<void(const SaveFigures&)> cb) { impl_->save_callbacks.push_back(std::move(cb)); }

StepFigures Trainer::train_step() {
  Impl& t = *impl_;
  if (t.poisoned) throw ValueError("the trainer's last step was not finite: it takes no further step");
  const int64_t steps = t.c.schedule.steps();
  const int64_t first_sample = t.start_samples + (t.step - t.start_step) * t.samples_per_step;
  if (!t.t_start) t.t_start = Clock::now();
  const auto t0 = Clock::now();
  core::set_activity(str_cat("step ", t.step + 1));  // named by a communication error
  const double loss =
      t.engine->train_batch([&](int m) { return t.inputs(*t.train_data, first_sample + (t.d * t.M + m) * t.B); });
  ++t.step;
  StepFigures f;
  f.step = t.step;
  f.loss = loss;
  f.grad_norm = t.engine->last_grad_norm();
  f.lr = t.engine->last_lr();
  f.tokens = t.tokens_per_step;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.tokens_per_s = static_cast<double>(t.tokens_per_step) / f.seconds;
  f.elapsed_s = std::chrono::duration<double>(Clock::now() - *t.t_start).count();
  t.total_s += f.seconds;
  if (!std::isfinite(f.loss) || !std::isfinite(f.grad_norm)) {
    // Every rank sees the same reduced loss and norm, so every rank stops here.
    t.poisoned = true;
    if (t.writer && t.writer->pending()) t.commit();
    throw NonFiniteStep(str_cat("step ", f.step, "/", steps, ": loss ", f.loss, ", grad_norm ", f.grad_norm,
                                " is not finite: training stopped; nothing is saved from this state",
                                t.writer ? " (the last periodic checkpoint is the last good state)" : ""),
                        f);
  }
  if (t.step == t.start_step + 1) t.first_loss = loss;
  t.last_loss = loss;
  t.losses.push_back(loss);
  t.grad_norms.push_back(f.grad_norm);
  const double eta = f.elapsed_s / static_cast<double>(t.step - t.start_step) * static_cast<double>(steps - t.step);
  t.say(str_cat("step ", f.step, "/", steps, " loss ", fmt("%.4f", loss), " grad_norm ", fmt("%.4f", f.grad_norm),
                " lr ", fmt("%.3e", f.lr), " tokens/s ", fmt("%.0f", f.tokens_per_s), " elapsed ",
                clock_time(f.elapsed_s), " eta ", clock_time(eta)));
  if (t.log)
    t.log->append({{"step", f.step},
                   {"loss", loss},
                   {"grad_norm", f.grad_norm},
                   {"lr", f.lr},
                   {"tokens_per_s", std::round(f.tokens_per_s * 10) / 10},
                   {"time", now_iso()},
                   {"elapsed_s", std::round(f.elapsed_s * 1000) / 1000}});
  for (const auto& cb : t.step_callbacks) cb(f);

  // Step boundary: every rank learns whether any rank was asked to stop and whether every
  // rank's background writes are done, in one small all-reduce.
  at::Tensor flags = at::zeros({2}, at::kLong);
  flags[0] = stop_request_.load();
  flags[1] = t.writer && t.writer->pending() && !t.writer->writes_done() ? 1 : 0;
  ps::get_world_group()->all_reduce(flags, core::ReduceOp::MAX);
  t.agreed_stop = static_cast<int>(flags[0].item<int64_t>());
  if (t.writer && t.writer->pending() && flags[1].item<int64_t>() == 0) t.commit();
  return f;
}

std::optional<EvalFigures> Trainer::evaluate() {
  Impl& t = *impl_;
  if (!t.eval_data) return std::nullopt;
  const int64_t batches = t.c.eval.eval_batches();
  double sum = 0;
  for (int64_t call = 0; call < batches; ++call)
    sum += t.engine->eval_batch([&](int m) { return t.inputs(*t.eval_data, ((call * t.D + t.d) * t.M + m) * t.B); });
  EvalFigures f{t.step, sum / static_cast<double>(batches), 0};
  f.ppl = std::exp(f.loss);
  t.evals.push_back({{"step", f.step}, {"loss", f.loss}});
  t.say(str_cat("eval step ", f.step, " loss ", fmt("%.4f", f.loss), " ppl ", fmt("%.3f", f.ppl)));
  if (t.log)
    t.log->append(
        {{"event", "eval"}, {"step", f.step}, {"eval_loss", f.loss}, {"eval_ppl", f.ppl}, {"time", now_iso()}});
  for (const auto& cb : t.eval_callbacks) cb(f);
  return f;
}

void Trainer::save() {
  Impl& t = *impl_;
  if (!t.writer) throw ValueError("`save` names no run directory: there is nowhere to save");
  if (t.poisoned) throw ValueError("the trainer's last step was not finite: nothing is saved from this state");
  if (t.saved_step == t.step) return;
  const json state = t.trainer_state(t.step);
  // Full moments on the ranks that write them (gathered over the replicas when sharded), so
  // the files are the same with or without sharding.
  const auto moments = t.engine->full_moments(t.model->save_rank.count(ps::get_rank()) > 0);
  t.writer->start(t.step, *t.model, moments.exp_avg, moments.exp_avg_sq, t.names, state,
                  t.c.checkpoint.background_save());
  t.saved_step = t.step;
  if (!t.c.checkpoint.background_save()) t.commit();
}

void Trainer::finish() {
  Impl& t = *impl_;
  if (t.writer && t.writer->pending()) t.commit();
  if (t.log) t.log->close();
}

RunResult Trainer::run() {
  Impl& t = *impl_;
  const JobConfig& c = t.c;
  const int64_t steps = c.schedule.steps(), eval_every = c.eval.eval_every(), save_every = c.checkpoint.save_every();
  while (!finished()) {
    train_step();
    if (eval_every > 0 && t.step % eval_every == 0 && t.step < steps) evaluate();
    if (stopping()) break;
    if (t.writer && save_every > 0 && t.step % save_every == 0 && t.step < steps) save();
  }
  if (stopping()) {
    t.say(str_cat("stopping at step ", t.step, " on request", t.writer ? ": saving a checkpoint" : ""));
    if (t.writer) save();
    finish();
    return {true, t.agreed_stop, t.step};
  }
  const int64_t ran = t.step - t.start_step;
  if (ran > 0)
    t.say(str_cat("done: ", ran, " steps in ", fmt("%.1f", t.total_s), " s, loss ", fmt("%.4f", t.first_loss), " -> ",
                  fmt("%.4f", t.last_loss), ", ", fmt("%.0f", t.tokens_per_step * ran / t.total_s), " tokens/s"));
  if (eval_every > 0 || t.eval_data) evaluate();
  if (t.writer && (ran > 0 || t.resumed_from.empty())) save();
  finish();
  return {false, 0, t.step};
}

}  // namespace vorlen::train
