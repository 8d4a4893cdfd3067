/*
 * Trains a Llama model, or LoRA adapters on a frozen one, across tensor-parallel, pipeline and
 * data-parallel ranks. Construction checks the settings, opens the data, loads or resumes the
 * weights, builds the engine, and then takes the log and the run directory. The training loop
 * repeats steps, evaluations, text samples and saves; each reads and updates one shared state
 * whose step number also fixes which samples are read next. Much of the work is collective, so
 * ranks must make the same calls in the same order, and several failures and stop requests are
 * agreed between ranks before anyone acts on them.
 */
#include "vorlen/train/trainer.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <random>

#include "vorlen/common/errors.h"
#include "vorlen/common/utf8.h"
#include "vorlen/core/log.h"
#include "vorlen/core/memory.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/json_file.h"
#include "vorlen/model/llama/activation_tuple.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/flops.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/text/chat_format.h"
#include "vorlen/text/tokenizer.h"
#include "vorlen/train/adapter_files.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/instruction_data.h"
#include "vorlen/train/json_log.h"
#include "vorlen/train/lora.h"
#include "vorlen/train/run_dir.h"
#include "vorlen/train/sampler.h"
#include "vorlen/train/token_cache.h"

namespace vorlen::train {

namespace ps = core::parallel_state;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using model::llama::LlamaConfig;
using nlohmann::json;

namespace {

// `f` must hold exactly one conversion that takes a double. Output longer than 63 characters is
// cut to fit the buffer.
std::string fmt(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, x);
  return buf;
}

// "1:02:03" or "2:03".
std::string clock_time(double seconds) {
  // Casting NaN, infinity or an out-of-range value to an integer is undefined, so non-finite and
  // negative times show as 0:00.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Rounding comes before the choice of form, so 3599.6 becomes 3600 and prints as 1:00:00, not
  // 60:00. 3723 s gives 3723/3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3, hence 1:02:03.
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
  // The milliseconds come from the same instant as the seconds, so the two parts can't disagree
  // across a second's turn.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
  return buf;
}

// Two lower-case digits per byte, high half first: 171 gives "ab" (171 >> 4 = 10, 171 & 15 = 11).
// This makes raw bytes fit in a JSON string.
std::string to_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

// Inverse of to_hex, for the lower-case digits it writes: "ab" gives 10 << 4 | 11 = 171. The
// length is halved rounding down, so an odd last character is not read.
std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v(s[2 * i]) << 4 | v(s[2 * i + 1]));
  return out;
}

// The random state of this process that training draws from (dropout), per global rank.
std::string cpu_rng_state() {
  auto gen = at::detail::getDefaultCPUGenerator();
  // The generator's state must be read and written under its own mutex, since other threads may be
  // drawing from it.
  std::lock_guard<std::mutex> lock(gen.mutex());
  at::Tensor state = gen.get_state();
  return to_hex(state.data_ptr<uint8_t>(), static_cast<size_t>(state.numel()));
}

// Takes the string that cpu_rng_state made. The state has to be a CPU byte tensor of the saved
// length, so the bytes are copied into a fresh one.
void set_cpu_rng_state(const std::string& hex) {
  const auto bytes = from_hex(hex);
  at::Tensor state = at::empty({static_cast<int64_t>(bytes.size())}, at::kByte);
  std::memcpy(state.data_ptr<uint8_t>(), bytes.data(), bytes.size());
  auto gen = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  gen.set_state(state);
}

// Text for a terminal line: bytes that are not UTF-8 and control characters (a byte-level
// model's output holds any) as \xHH, a newline as \n.
std::string printable(const std::string& text) {
  std::string out;
  for (char ch : escape_invalid_utf8(text)) {
    // char may be signed, which would make bytes from 0x80 up negative and pass the `< 0x20` test;
    // as unsigned they go through unchanged, so valid multi-byte characters survive. An escape
    // byte, 0x1b, is written as \x1B.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '\n')
      out += "\\n";
    else if (u < 0x20 || u == 0x7f)
      out += str_cat("\\x", "0123456789ABCDEF"[u >> 4], "0123456789ABCDEF"[u & 15]);
    else
      out += ch;
  }
  return out;
}

// Uses the steady clock, so a change of the system time can't distort a duration.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// x rounded to `digits` decimals, for the log.
double rounded(double x, int digits) {
  // For example 62.347 at 1 digit: 623.47 rounds to 623, giving 62.3. NaN and infinity are passed
  // through as they are.
  const double scale = std::pow(10.0, digits);
  return std::isfinite(x) ? std::round(x * scale) / scale : x;
}

// Whether `min_lr` is set chooses the schedule: with it the rate follows a cosine, without it the
// rate is constant and the minimum equals `lr`. total_steps is at least 1 even for a job of 0
// steps.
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

// The chat format beside a tokenizer (its directory, or the directory of its file); none when
// that directory has no tokenizer_config.json or chat_template.jinja.
text::ChatFormat chat_format_of(const std::string& tokenizer) {
  // The error-code overloads turn a filesystem error into "not there" instead of an exception. For
  // "tok/tokenizer.json" the directory looked in is "tok".
  std::error_code ec;
  const fs::path dir = fs::is_directory(tokenizer, ec) ? fs::path(tokenizer) : fs::path(tokenizer).parent_path();
  if (!fs::exists(dir / "tokenizer_config.json", ec) && !fs::exists(dir / "chat_template.jinja", ec)) return {};
  return text::ChatFormat::load(dir.string());
}

// The token that ends a document for `document_mask`: the tokenizer's eos, else the model's
// first eos_token_id.
int64_t document_eos(const JobConfig& c, const LlamaConfig& base) {
  // A tokenizer without an eos token is no error here: the search goes on to the model's config.
  if (!c.data.tokenizer().empty())
    if (auto eos = text::Tokenizer::load(c.data.tokenizer()).eos_id()) return *eos;
  const auto& j = base.json();
  if (j.contains("eos_token_id")) {
    // The config may hold one id or a list; for a list such as [7, 9] the first, 7, is used.
    const auto& e = j["eos_token_id"];
    if (e.is_number_integer()) return e.get<int64_t>();
    if (e.is_array() && !e.empty() && e[0].is_number_integer()) return e[0].get<int64_t>();
  }
  throw ValueError(str_cat("`document_mask` needs an eos token: `model` ", c.model.model(),
                           " has no eos_token_id and no `tokenizer` gives one"));
}

// A token file of the run: `path` itself, or the tokens of a text file (collective).
std::string token_file(const JobConfig& c, const std::string& path,
                       const std::function<void(const std::string&)>& say) {
  // One path is passed in and the first cache returns at once, so the body runs at most one time.
  // An empty list means `path` is used as it stands.
  for (const auto& cache : text_data_caches({path}, c.data.tokenizer(), c.model.cache_dir(), corpus_options(c.data)))
    return token_file_on_ranks(cache, say);
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------

struct Trainer::Impl {
  // Stays as the caller gave it. Where an object was given instead of a setting, the setting
  // remains empty here, and only a checked copy in setup_run() is filled in.
  JobConfig c;
  TrainerSetup setup;

  std::shared_ptr<model::llama::LlamaForCausalLMPipe> model;
  // Declared after the model it works on, so it is destroyed before the model.
  std::unique_ptr<pipe::PipelineEngine> engine;
  std::shared_ptr<LoraAdapters> lora;  // a LoRA run's adapters; the model is frozen
  std::vector<std::string> names;      // parameter names in the optimiser's order
  std::shared_ptr<DataSource> train_data, eval_data;
  std::optional<RunDirLock> run_lock;  // rank 0 with `save`: held for the run (outlives the writer)
  std::optional<CheckpointWriter> writer;
  json run_files;  // rank 0: run_inputs(c), recorded in every checkpoint
  std::optional<JsonLinesFile> log;

  // Set in setup_run(): S is the sequence length, B the samples of a micro-batch, M the
  // micro-batches of a step, D the number of data-parallel replicas and d this replica's index. A
  // step reads B * M * D samples: 2 * 4 * 2 = 16, which at S = 512 is 8192 tokens.
  int64_t S = 0, B = 0, M = 0, D = 1, d = 0, samples_per_step = 0, tokens_per_step = 0;
  // Whether any target may be ignored: then the step weighs its micro-batches by their counted
  // targets and reports how many it counted.
  bool masked_targets = false;
  int tp = 1, pp = 1;
  bool rank0 = true;

  std::string run_id, resumed_from;
  // `step` counts from the run's very beginning, so a resumed run starts at start_step, and `step
  // - start_step` is what this process has done. saved_step starts at -1 so that a save at step 0
  // is not taken for a repeat.
  int64_t start_step = 0, start_samples = 0, step = 0, saved_step = -1;
  // History of the whole run, restored on resume and written into each checkpoint's state.
  json losses = json::array(), grad_norms = json::array(), evals = json::array();
  // 0 while no stop is agreed. Only the all-reduce at the end of train_step() sets it, so it has
  // the same value on every rank, unlike the local stop request.
  int agreed_stop = 0;
  // Once set, train_step(), save() and sample() refuse to go on, because the weights may have been
  // spoiled by the update.
  bool poisoned = false;  // a non-finite step happened
  // Set by finish() and by record_failure(), so a finish() after either does nothing.
  bool finished_once = false;
  bool log_ended = false;  // the log's final record is written
  double first_loss = 0, last_loss = 0;
  double flop_per_token = 0;                                 // training FLOP per token (flops.h)
  double train_s = 0, eval_s = 0, save_s = 0, sample_s = 0;  // time in each kind of work
  Clock::time_point t_setup = Clock::now();
  std::optional<Clock::time_point> t_start;  // the first step's start
  std::optional<SampleText> sample_text;     // with `sample_every`
  std::vector<int64_t> sample_ids;           // `sample_prompt` encoded

  std::vector<std::function<void(const StepFigures&)>> step_callbacks;
  std::vector<std::function<void(const EvalFigures&)>> eval_callbacks;
  std::vector<std::function<void(const SaveFigures&)>> save_callbacks;
  std::vector<std::function<void(const SampleFigures&)>> sample_callbacks;

  // May be called on any rank, but only rank 0 prints, so callers need no rank test of their own.
  void say(const std::string& line) const {
    if (!rank0) return;
    if (setup.say)
      setup.say(line);
    else
      std::cout << line << std::endl;
  }

  // Reads B samples starting at index `first` and turns them into the engine's stage inputs.
  // `counted` is added to, not set, so the caller must start it at zero.
  std::vector<at::Tensor> inputs(DataSource& src, int64_t first, int64_t* counted = nullptr) const {
    auto [ids, targets, positions] = src.batch(first, B);
    // A caller's data source can return anything, so shapes are checked here: ids and targets must
    // both be B x S, and positions, which are optional, must match them.
    if (ids.dim() != 2 || ids.size(0) != B || ids.size(1) != S || !targets.sizes().equals(ids.sizes()) ||
        (positions.defined() && !positions.sizes().equals(ids.sizes())))
      throw ValueError(str_cat("the data source gave samples of shape ", ids.sizes(), " and ", targets.sizes(),
                               positions.defined() ? str_cat(" with positions ", positions.sizes()) : "", " for ", B,
                               " samples of `seq_len` ", S));
    // Counts the targets that enter the loss, those not marked with the ignore index.
    if (counted) *counted += (targets != model::llama::kIgnoreIndex).sum().item<int64_t>();
    return model::llama::stage_inputs(c.layout, ids.to(at::kLong), targets.to(at::kLong),
                                      positions.defined() ? positions.to(at::kLong) : at::Tensor());
  }

  // Tokens trained on by the end of step `at_step` (the run's, a resumed run's included).
  int64_t tokens_at(int64_t at_step) const { return (start_samples + (at_step - start_step) * samples_per_step) * S; }
  // Time since the first step began, so setup is left out; 0 until then.
  double elapsed() const { return t_start ? seconds_since(*t_start) : 0.0; }
  // A record of the log, on the rank that writes it.
  void log_record(nlohmann::ordered_json record) {
    // The log is opened on rank 0 alone, so on other ranks, or without `json_log`, this does
    // nothing.
    if (log) log->append(record);
  }

  void setup_run();
  void load_weights(std::optional<Checkpoint>& resumed, std::optional<StageState>& stage,
                    std::optional<AdapterState>& adapter);
  void attach_lora(const Adapter* from);
  json trainer_state(int64_t at_step);
  void commit();
  std::string summary(const std::string& how) const;
  void end_log(nlohmann::ordered_json end);
};

// Runs once, from the constructor, and its order matters: settings are checked first, then data,
// weights, engine, resumed state, log and run directory. Every rank must go through it, since it
// holds broadcasts and all-reduces that each rank has to join.
void Trainer::Impl::setup_run() {
  const int world = ps::get_world_size();
  // Comes before anything is reported, as say() depends on it.
  rank0 = ps::get_rank() == 0;
  // The model's Hugging Face config: the checkpoint's, or the given model's.
  const LlamaConfig base = !c.model.model().empty() || !setup.model ? model::llama::load_model_config(c.model.model())
                                                                    : LlamaConfig(setup.model->config->json());
  {
    // What the caller gave in place of a setting counts as set.
    JobConfig checked = c;
    if (checked.model.model().empty() && setup.model) checked.model.model("(the given model)");
    if (checked.data.data().empty() && setup.train_data) checked.data.data("(the given data source)");
    if (checked.eval.eval_data().empty() && checked.eval.eval_fraction() == 0 && setup.eval_data)
      checked.eval.eval_data("(the given evaluation source)");
    // Validates the copy, not `c`: the code below tells a caller's objects from settings by what
    // is empty in `c`.
    checked.validate(base, world);
  }
  // An empty string stands for a source the caller supplied, for which there is no file to check.
  check_text_data(
      {setup.train_data ? std::string() : c.data.data(), setup.eval_data ? std::string() : c.eval.eval_data()},
      c.data.tokenizer(), c.data.data_format(), base.vocab_size(), c.model.model(), corpus_options(c.data));
  // Every rank checks before the collectives below. Only rank 0 asks whether another process
  // holds the run directory: a job's other ranks can get here while their rank 0 still holds
  // it for the job's previous Trainer in the same process, and rank 0 takes the lock below.
  const std::string schedule_changes = check_resume(c, base, rank0);
  if (!schedule_changes.empty()) say(str_cat("resume: the schedule changes from the run's: ", schedule_changes));

  // Data first: a bad file is refused before any weight is read.
  auto say_fn = [this](const std::string& line) { say(line); };
  const int64_t vocab = base.vocab_size();
  S = c.layout.seq_len();
  B = c.layout.micro_batch();
  M = c.schedule.grad_accum();
  const TokenFormat format = parse_token_format(c.data.data_format());
  train_data = setup.train_data;
  eval_data = setup.eval_data;
  // Picks the branch below. A caller's data source is never looked at as a file.
  const bool instructions = !train_data && is_instruction_jsonl(c.data.data());
  if ((c.data.pack() || c.data.document_mask()) && c.layout.attention_form() == "cuda")
    throw ValueError(str_cat("`", c.data.pack() ? "pack" : "document_mask",
                             "` keeps examples apart in attention, which the \"cuda\" `attention_form` does not "
                             "support: use \"cpu\""));
  if (c.data.pack() && !instructions)
    throw ValueError(str_cat("`pack` packs instruction data (a *.jsonl of {\"prompt\", \"completion\"} or ",
                             "{\"messages\"} records); ", train_data ? "the given data source" : c.data.data(),
                             " is not: for token data, `document_mask` keeps documents apart"));
  if (instructions) {
    if (c.data.document_mask())
      throw ValueError("`document_mask` is for token data: instruction examples are kept apart by `pack` itself");
    if (c.eval.eval_fraction() > 0)
      throw ValueError(str_cat("`eval_fraction` holds out token samples; for instruction data ", c.data.data(),
                               " give `eval_data` FILE"));
    const text::Tokenizer tok = text::Tokenizer::load(c.data.tokenizer());
    const text::ChatFormat format = chat_format_of(c.data.tokenizer());
    // Training and evaluation data share this tokenizer, chat format and packing, so their losses
    // are measured on examples built the same way.
    auto instruction_source = [&](const std::string& path) {
      return std::make_shared<InstructionDataSource>(path, tok, format, S, c.data.pack(), vocab);
    };
    auto train_instructions = instruction_source(c.data.data());
    // Only the training examples are shuffled; evaluation keeps its order, so successive
    // evaluations read the same samples.
    if (c.data.shuffle()) train_instructions->shuffle(c.layout.seed());
    train_data = train_instructions;
    if (!eval_data && !c.eval.eval_data().empty()) {
      if (!is_instruction_jsonl(c.eval.eval_data()))
        throw ValueError(
            str_cat("`eval_data` ", c.eval.eval_data(), " is not instruction data like `data` ", c.data.data()));
      eval_data = instruction_source(c.eval.eval_data());
    }
    // Instruction examples may carry ignored targets, so steps must weigh micro-batches by counted
    // targets.
    masked_targets = true;
  } else if (!train_data) {
    TokenData data(token_file(c, c.data.data(), say_fn), S, vocab, format);
    std::optional<TokenData> held;
    if (c.eval.eval_fraction() > 0 && !eval_data) {
      // The tail of the data is held out: with 205 samples and a fraction of 0.1, floor(20.5) =
      // 20, so training gets samples 0 to 184 and evaluation 185 to 204. A small set still holds
      // out one sample: 5 * 0.1 floors to 0 and is raised to 1.
      const int64_t n = data.num_samples();
      const int64_t h =
          std::max<int64_t>(1, static_cast<int64_t>(std::floor(static_cast<double>(n) * c.eval.eval_fraction())));
      // Reached with a single sample, for instance, as holding out 1 of 1 would leave an empty
      // training set.
      if (h >= n)
        throw ValueError(str_cat("`eval_fraction` ", c.eval.eval_fraction(), " of the ", n, " samples of ",
                                 c.data.data(), " leaves none to train on"));
      // The held part must be taken before the next line replaces `data` with its shorter window.
      held = data.window(n - h, h);
      data = data.window(0, n - h);
    }
    // Shuffling comes after the split, so it can't move held-out samples into training. Resuming
    // relies on the fixed seed: the same sample index must mean the same sample.
    if (c.data.shuffle()) data.shuffle(c.layout.seed());
    train_data = std::make_shared<TokenDataSource>(std::move(data));
    if (held) eval_data = std::make_shared<TokenDataSource>(std::move(*held));
  } else if (c.eval.eval_fraction() > 0 && !eval_data) {
    throw ValueError(
        "`eval_fraction` holds out part of `data`; with a data source of the caller's, give an "
        "evaluation source instead");
  }
  // Skipped when the source was given, held out above or already opened as instruction data.
  if (!eval_data && !c.eval.eval_data().empty())
    eval_data =
        std::make_shared<TokenDataSource>(TokenData(token_file(c, c.eval.eval_data(), say_fn), S, vocab, format));
  // Wraps whichever sources were chosen above, so it has to follow them. Evaluation is masked the
  // same way to keep its loss comparable.
  if (c.data.document_mask()) {
    const int64_t eos = document_eos(c, base);
    train_data = std::make_shared<DocumentMaskedSource>(train_data, eos);
    if (eval_data) eval_data = std::make_shared<DocumentMaskedSource>(eval_data, eos);
  }
  masked_targets = masked_targets || setup.train_data;  // a caller's source may ignore targets
  say(str_cat("data: ", train_data->description(),
              eval_data && c.eval.eval_fraction() > 0
                  ? str_cat("; held out for evaluation: ", eval_data->num_samples(), " samples")
                  : ""));

  // The model and its weights: the checkpoint's (any layout), or the model's own.
  model = setup.model ? setup.model : model::llama::build_model(c.layout, base);
  // Filled in by load_weights() when resuming: `resumed` together with either `stage` (a full run)
  // or `adapter` (a LoRA run).
  std::optional<Checkpoint> resumed;
  std::optional<StageState> stage;
  std::optional<AdapterState> adapter;
  // Must precede the engine: attaching LoRA decides which parameters are trainable, and the engine
  // is built around those.
  load_weights(resumed, stage, adapter);

  engine = std::make_unique<pipe::PipelineEngine>(model, engine_options(c));
  // An index into `names` is also the engine's parameter index: load_moments() below and the
  // checkpoint writer rely on the two lists having the same order. The count is checked next; the
  // order is not.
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
    // The checkpoint's record, as trainer_state() wrote it.
    const json& st = resumed->state;
    run_id = resumed->run_id;
    resumed_from = resumed->dir;
    start_step = resumed->step;
    start_samples = st["samples_consumed"].get<int64_t>();
    // Losses are required, while the other two lists default to empty when the state lacks them.
    losses = st["losses"];
    grad_norms = st.value("grad_norms", json::array());
    evals = st.value("eval", json::array());
    for (size_t i = 0; i < names.size(); ++i) {
      // These point either into the pieces below or into the stage's tensors, so both must outlive
      // the load_moments() call.
      const at::Tensor *m = nullptr, *v = nullptr;
      at::Tensor m_piece, v_piece;
      if (lora) {
        // The adapter's moments are whole tensors: this rank's piece of each.
        const int k = lora->index_of(names[i]);
        // A negative index means the parameter is no adapter matrix; both pointers then stay null
        // and the check below refuses the checkpoint.
        const std::string key = k < 0 ? std::string() : lora->matrices()[static_cast<size_t>(k)].key;
        if (k >= 0 && adapter->exp_avg.contains(key) && adapter->exp_avg_sq.contains(key)) {
          m_piece = lora->piece(static_cast<size_t>(k), adapter->exp_avg[key]);
          v_piece = lora->piece(static_cast<size_t>(k), adapter->exp_avg_sq[key]);
          m = &m_piece;
          v = &v_piece;
        }
      } else {
        m = stage->exp_avg.find(names[i]);
        v = stage->exp_avg_sq.find(names[i]);
      }
      // Refused rather than started from zero: an optimizer with the right step count but empty
      // moments would take wrongly scaled updates.
      if (!m || !v) throw FormatError(str_cat(resumed->dir, ": no optimizer moments for parameter ", names[i]));
      try {
        engine->load_moments(i, *m, *v);  // sharded: this replica's runs of them
      } catch (const ValueError& e) {
        throw FormatError(str_cat(resumed->dir, ": parameter ", names[i], ": ", e.what()));
      }
    }
    // Goes with the moments: AdamW's bias correction depends on how many steps they have
    // accumulated.
    engine->optimizer().set_step_count(st["optimizer_steps"].get<int64_t>());
    // The moments are in the engine by now, so the checkpoint's tensors need not be held through
    // training.
    stage.reset();
    adapter.reset();
    // Random state: per rank, at the same layout; at another, training draws afresh.
    const json& layout = st["layout"];
    const json rng = st.value("rng", json::object());
    // Saved states are indexed by global rank, which means the same role only at an equal tp, pp
    // and dp. The size test also keeps the index below in range.
    if (layout["tp"] == tp && layout["pp"] == pp && layout["dp"] == D && rng.contains("cpu") && rng["cpu"].is_array() &&
        rng["cpu"].size() == static_cast<size_t>(world))
      set_cpu_rng_state(rng["cpu"][ps::get_rank()].get<std::string>());
    say(str_cat("resuming ", resumed->dir, " (run ", run_id, ") at step ", start_step, ", sample ", start_samples,
                "; saved at tp ", resumed->tp, " x pp ", resumed->pp, " x dp ", resumed->dp));
  } else {
    // Rank 0 draws the id and broadcasts it, so the ranks agree on one. Four 32-bit values at 8
    // hex digits each make 32 characters, which fit the buffer with its terminator.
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

  flop_per_token = model::llama::training_flops_per_token(base, S);
  // Replaces the full-model figure: with a frozen base the work per token is different, and the
  // utilisation of each step is computed from this number.
  if (lora)
    flop_per_token = model::llama::adapter_training_flops_per_token(base, S, adapter_parameters(lora->config(), base));
  if (c.sample.sample_every() > 0) {
    // Checked before any work by check_sampling too; here for callers that did not.
    check_sampling(c, base);
    sample_text = SampleText::for_job(c);
    // Encoded once here and reused by sample() whenever it is asked for the configured prompt.
    sample_ids = sample_text->encode(c.sample.sample_prompt());
  }

  // Opened only on rank 0; on other ranks `log` stays empty, which turns log_record() into a
  // no-op.
  if (!c.logging.json_log().empty() && rank0) {
    log.emplace("`json_log`", c.logging.json_log());
    nlohmann::ordered_json header = {{"event", "start"},
                                     {"time", now_iso()},
                                     {"run_id", run_id},
                                     {"vorlen_version", VORLEN_VERSION},
                                     {"command", setup.command_line},
                                     {"world_size", world},
                                     {"layout", {{"tp", tp}, {"pp", pp}, {"dp", D}, {"zero", c.optimizer.zero()}}},
                                     {"job", c.layout.to_json()},
                                     {"grad_accum", M},
                                     {"tokens_per_step", tokens_per_step},
                                     {"flop_per_token", flop_per_token},
                                     {"steps", c.schedule.steps()},
                                     {"start_step", start_step},
                                     {"start_tokens", tokens_at(start_step)}};
    // Left out when the peak is unknown; the steps' `mfu` is then null.
    if (setup.peak_flops > 0) header["peak_flops"] = setup.peak_flops;
    if (resumed) header["resumed_from"] = resumed->dir;
    if (sample_text) header["sample"] = {{"prompt", c.sample.sample_prompt()}, {"text", sample_text->description()}};
    log->append(header);
  }
  std::string what = str_cat(model::llama::model_parameters(base), " parameters");
  if (lora) {
    what = str_cat("LoRA adapters (", lora->config().describe(), "; ", adapter_parameters(lora->config(), base),
                   " parameters) on a frozen model of ", what);
  }
  say(str_cat("training ", what, ": tp ", tp, " x pp ", pp, " x dp ", D, ", ", train_data->num_samples(),
              " samples of ", S, " tokens, ", tokens_per_step, " tokens per step"));

  // Without a run directory `writer` stays empty; save() then throws, and run() skips its saves.
  if (!c.checkpoint.save().empty()) {
    // The run directory is this run's from here on: no other job writes it while it runs.
    std::string error;
    // Only rank 0 takes the lock. Its exception is caught and turned into text because the other
    // ranks are about to wait in the broadcast: throwing here would leave them there.
    if (rank0) {
      try {
        run_files = run_inputs(c);  // the files are open by now: they were found
        const io::DerivedModes modes = io::derived_modes(c.model.model());
        // A resumed run names itself as the run it continues; a fresh one passes an empty id.
        run_lock.emplace(RunDirLock::take(c.checkpoint.save(), run_id, c.to_json(), resumed ? run_id : "",
                                          c.checkpoint.overwrite(), modes.dir, modes.file, run_dir_own_files(c)));
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    // An empty string means success. On failure rank 0 throws the reason itself and the others
    // throw PeerFailure, so all ranks leave together and the root cause can be told from its
    // echoes.
    error = ps::get_world_group()->broadcast_string(error, 0);
    if (!error.empty()) {
      if (rank0) throw ValueError(error);
      throw PeerFailure(str_cat("rank 0 could not take the run directory ", c.checkpoint.save(), ": ", error));
    }
    writer.emplace(c.checkpoint.save(), c.model.model(), c.checkpoint.keep_last());
    // True on rank 0 alone, the one rank that holds the lock.
    writer->set_holds_run_lock(run_lock.has_value());
    // The tokenizer the data was encoded with travels into every checkpoint (a resumed run's
    // own, where neither the model nor the tokenizer has one).
    std::vector<SideFile> side = side_file_sources(c.model.model(), c.data.tokenizer());
    // Files from the resumed checkpoint only fill gaps: a name already supplied by the model or
    // the tokenizer is kept.
    if (resumed)
      for (const auto& [name, path] : side_file_sources(resumed->dir))
        if (std::none_of(side.begin(), side.end(), [&](const SideFile& f) { return f.first == name; }))
          side.emplace_back(name, path);
    writer->set_side_files(std::move(side));
    if (!c.checkpoint.save_dtype().empty())
      writer->set_save_dtype(model::llama::dtype_from_name(c.checkpoint.save_dtype()));
  }
}

// Puts weights into the model by one of three routes: a fresh start, a LoRA checkpoint (base model
// plus adapters) or a full checkpoint. The moments are left in `stage` or `adapter`, since the
// engine that takes them doesn't exist yet.
void Trainer::Impl::load_weights(std::optional<Checkpoint>& resumed, std::optional<StageState>& stage,
                                 std::optional<AdapterState>& adapter) {
  if (c.checkpoint.resume().empty()) {
    // A model given by the caller keeps the weights it came with.
    if (!setup.model) model->from_pretrained(c.model.model(), c.model.cache_dir());
    if (c.lora.enabled()) attach_lora(nullptr);
    return;
  }
  std::string error;
  // Each rank reads its own part, so one may fail while others succeed. The error is held back
  // until all ranks have compared results below; throwing at once would leave the rest waiting in
  // a collective.
  try {
    resumed = open_checkpoint(c.checkpoint.resume());
    if (resumed->adapter)
      adapter = read_adapter_state(*resumed);
    else
      stage = read_stage_state(*resumed, *model, true);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // One failure makes this false everywhere. Ranks with an error report it, and the others say
  // that a peer failed.
  if (!ps::get_world_group()->all_true(error.empty())) {
    if (!error.empty()) throw FormatError(str_cat("rank ", ps::get_rank(), ": cannot resume: ", error));
    throw PeerFailure("cannot resume: reading the checkpoint failed on another rank");
  }
  if (adapter) {
    // A LoRA run's checkpoint holds the adapters only: the model is the one it started from.
    if (!setup.model) model->from_pretrained(c.model.model(), c.model.cache_dir());
    attach_lora(&adapter->adapter);
    return;
  }
  // Parameters are leaf tensors that require gradients, and autograd refuses in-place copies into
  // those unless gradients are off.
  torch::NoGradGuard no_grad;
  // The dictionary's tensors share storage with the model, so the copies below write the model
  // itself.
  auto params = model->state_dict();
  for (const auto& item : stage->weights) {
    at::Tensor* p = params.find(item.key());
    // copy_ would broadcast a smaller tensor without complaint, so the shapes must be equal. A
    // missing name is reported with an empty shape.
    if (!p || !p->sizes().equals(item.value().sizes()))
      throw FormatError(str_cat(resumed->dir, ": tensor for ", item.key(), " has shape ", item.value().sizes(),
                                ", the stage expects ", p ? p->sizes() : at::IntArrayRef{}));
    p->copy_(item.value());
  }
}

// Attaches the run's adapters: fresh ones, or those of `from` (a checkpoint's), or of `lora`.
void Trainer::Impl::attach_lora(const Adapter* from) {
  // Lives for the whole function because `from` may point into it until the final load.
  std::optional<Adapter> start;
  std::string error;
  try {
    // A checkpoint's adapter wins over the `lora` setting: when resuming, the starting adapter is
    // not read again.
    if (!from && !c.lora.lora().empty()) {
      start = read_adapter(c.lora.lora());
      from = &*start;
    }
    if (from) check_adapter(*from, *model->config);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The same agreement as in load_weights(): reading may fail on one rank only, and all must leave
  // together.
  if (!ps::get_world_group()->all_true(error.empty())) {
    if (!error.empty()) throw FormatError(str_cat("`lora` ", error));
    throw FormatError("`lora`: reading the adapter failed on another rank");
  }
  // With `from` its config is passed along with the settings; without it the adapters start fresh
  // from the seed.
  lora = LoraAdapters::attach(*model, c.lora.lora_config(from ? &from->config : nullptr, from ? from->dir : ""),
                              c.layout.seed());
  // Overwrites the initial adapter values, so it has to follow the attach.
  if (from) lora->load(from->tensors, from->dir);
}

// The state a checkpoint of `at_step` records: the run's settings where trainer_state.json
// keeps them (config.h), with the run's facts beside them. Collective (the random states are
// gathered).
json Trainer::Impl::trainer_state(int64_t at_step) {
  std::vector<std::string> rng;
  {
    // Sent as the hex text itself, one byte per character. The gathered list must be in rank
    // order, because resuming reads the entry at its own global rank.
    const std::string mine = cpu_rng_state();
    at::Tensor buf = at::empty({static_cast<int64_t>(mine.size())}, at::kByte);
    std::memcpy(buf.data_ptr<uint8_t>(), mine.data(), mine.size());
    for (const auto& t : ps::get_world_group()->all_gather(buf))
      rng.emplace_back(reinterpret_cast<const char*>(t.data_ptr<uint8_t>()), static_cast<size_t>(t.numel()));
  }
  // Derived from the step, not counted: starting at sample 1600 on step 100, with 16 samples per
  // step, step 150 gives 1600 + 50 * 16 = 2400. Resuming continues reading from this number.
  const int64_t samples = start_samples + (at_step - start_step) * samples_per_step;
  json model_settings = json::object();
  for (const auto& k : LlamaConfig::training_fields())
    if (model->config->json().contains(k)) model_settings[k] = model->config->json()[k];
  // Used for the epoch, the completed passes over the data: 2500 samples consumed of 1000 give 2.
  // A source that reports no samples would make this a division by zero, so the epoch is null
  // then.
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
      {"inputs", run_files},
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
  // Objects are merged key by key, so facts land beside the settings in sections both have, and a
  // fact replaces a setting of the same name. Arrays are replaced whole, and a null fact removes
  // its key.
  state.merge_patch(facts);
  return state;
}

// Completes the save that the writer has pending and then reports it. Runs at once for a
// foreground save; for a background one, from a later train_step() or from finish().
void Trainer::Impl::commit() {
  // Read before commit(), which ends the pending save. In the background case this is earlier than
  // the current step.
  const int64_t at_step = writer->pending_step();
  writer->commit();
  if (run_lock) {
    // Rank 0 alone: a record it cannot write is said, not a failure of the saved checkpoint.
    try {
      run_lock->record();
    } catch (const std::exception& e) {
      say(str_cat("warning: ", e.what()));
    }
  }
  const auto& s = writer->last_saved();
  say(str_cat("saved checkpoint ", s.dir, " (", s.files, " files, ", fmt("%.1f", s.bytes / 1e6), " MB, ",
              fmt("%.2f", s.seconds), " s)"));
  const SaveFigures f{at_step, s.dir, s.files, s.bytes, s.seconds};
  log_record({{"event", "save"},
              {"step", f.step},
              {"path", f.dir},
              {"files", f.files},
              {"bytes", f.bytes},
              {"seconds", rounded(f.seconds, 3)},
              {"time", now_iso()}});
  for (const auto& cb : save_callbacks) cb(f);
}

// "150 steps in 1:05, loss 5.5302 -> 2.1034, 12345 tokens/s (training 62.3 s, ...)"
std::string Trainer::Impl::summary(const std::string& how) const {
  // Only this process's steps, so a resumed run doesn't claim the speed of work done before.
  const int64_t ran = step - start_step;
  std::string parts = str_cat("training ", fmt("%.1f", train_s), " s");
  if (eval_s > 0) parts += str_cat(", evaluation ", fmt("%.1f", eval_s), " s");
  if (sample_s > 0) parts += str_cat(", samples ", fmt("%.1f", sample_s), " s");
  if (save_s > 0) parts += str_cat(", saving ", fmt("%.1f", save_s), " s");
  // The rate divides by training time alone, not by the elapsed time shown beside it: 150 steps of
  // 8192 tokens in 60 s of training give 20480 tokens/s, however long evaluation and saving took.
  return str_cat(how, ran, " steps in ", clock_time(elapsed()), ", loss ", fmt("%.4f", first_loss), " -> ",
                 fmt("%.4f", last_loss), ", ", fmt("%.0f", train_s > 0 ? tokens_per_step * ran / train_s : 0.0),
                 " tokens/s (", parts, ")");
}

// The final record: how the run ended and what it did. Written once; closes the log.
void Trainer::Impl::end_log(nlohmann::ordered_json end) {
  if (log_ended) return;
  // Set before anything is written, so if the append throws, a later record_failure() or the
  // destructor doesn't write a second end record.
  log_ended = true;
  if (!log) return;
  nlohmann::ordered_json record = {{"event", "end"}};
  // Keys keep their insertion order, so the caller's status and reason come right after the event.
  for (auto& [key, value] : end.items()) record[key] = value;
  record["steps"] = step;
  record["steps_run"] = step - start_step;
  record["tokens"] = tokens_at(step);
  // A run that took no step has no loss to report, so the key is left out.
  if (step > start_step) record["loss"] = last_loss;
  record["elapsed_s"] = rounded(elapsed(), 3);
  record["total_s"] = rounded(seconds_since(t_setup), 3);
  record["train_s"] = rounded(train_s, 3);
  record["eval_s"] = rounded(eval_s, 3);
  record["sample_s"] = rounded(sample_s, 3);
  record["save_s"] = rounded(save_s, 3);
  record["time"] = now_iso();
  log->append(record);
  log->close();
}

// ---------------------------------------------------------------------------------------

Trainer::Trainer(JobConfig config, TrainerSetup setup) : impl_(new Impl) {
  impl_->c = std::move(config);
  impl_->setup = std::move(setup);
  // If this throws, the object was never fully constructed, so the destructor doesn't run and no
  // end record is written.
  impl_->setup_run();
}

// Ends the log when neither finish() nor record_failure() did. An exception in flight means the
// trainer is being unwound by an error; otherwise the caller just dropped it.
Trainer::~Trainer() {
  if (!impl_ || !impl_->log || impl_->log_ended) return;
  record_failure(std::uncaught_exceptions() > 0 ? "the run ended by an error before finish()"
                                                : "the trainer was destroyed before finish()");
}

const JobConfig& Trainer::config() const { return impl_->c; }
model::llama::LlamaForCausalLMPipe& Trainer::model() { return *impl_->model; }
int64_t Trainer::step() const { return impl_->step; }
// `>=` also covers a run resumed at or beyond its last step, which then has nothing to do.
bool Trainer::finished() const { return impl_->step >= impl_->c.schedule.steps(); }
// True only once the ranks have agreed, at the end of a step; a fresh request_stop() doesn't show
// here yet.
bool Trainer::stopping() const { return impl_->agreed_stop != 0; }

// The first request wins: after request_stop(3), request_stop(5) changes nothing. A reason of 0 or
// less is stored as 1, since 0 means no request. It only sets a flag, which train_step() shares
// with the other ranks.
void Trainer::request_stop(int reason) noexcept {
  int none = 0;
  stop_request_.compare_exchange_strong(none, reason > 0 ? reason : 1);
}

// Callbacks run in the order they were added, on the rank that added them, and after the event has
// been logged.
void Trainer::on_step(std::function<void(const StepFigures&)> cb) { impl_->step_callbacks.push_back(std::move(cb)); }
void Trainer::on_eval(std::function<void(const EvalFigures&)> cb) { impl_->eval_callbacks.push_back(std::move(cb)); }
void Trainer::on_save(std::function<void(const SaveFigures&)> cb) { impl_->save_callbacks.push_back(std::move(cb)); }
void Trainer::on_sample(std::function<void(const SampleFigures&)> cb) {
  impl_->sample_callbacks.push_back(std::move(cb));
}

// Collective: runs one optimizer step, logs it, and then settles stop requests and background
// saves between the ranks. The step is logged before it is checked for finite values, so a failing
// step is in the log too.
StepFigures Trainer::train_step() {
  Impl& t = *impl_;
  if (t.poisoned) throw ValueError("the trainer's last step was not finite: it takes no further step");
  const int64_t steps = t.c.schedule.steps();
  // Computed from the step number, so there is no read position to save. Within the step, replica
  // d takes micro-batch m at offset (d * M + m) * B: with D = 2, M = 2 and B = 4, replica 0 reads
  // from 0 and 4, replica 1 from 8 and 12, and the next step begins at 16.
  const int64_t first_sample = t.start_samples + (t.step - t.start_step) * t.samples_per_step;
  // Set on the first step only; elapsed time and the eta are measured from it.
  if (!t.t_start) t.t_start = Clock::now();
  const auto t0 = Clock::now();
  core::set_activity(str_cat("step ", t.step + 1));  // named by a communication error
  // Where targets may be ignored, the first stage reads the step's micro-batches first and
  // every rank learns each replica's counted targets per micro-batch (one small all-reduce,
  // each slot written by one rank): each micro-batch's loss then enters the step by its share
  // of them, so the step's loss and gradient are the mean over all its counted targets, not the
  // mean of the micro-batch means. Token data counts every target.
  auto position = [&](int m) { return first_sample + (t.d * t.M + m) * t.B; };
  std::vector<std::vector<at::Tensor>> batches;
  std::vector<double> weights;
  // The figure where every target counts; replaced below when targets may be ignored.
  int64_t counted = t.tokens_per_step;
  if (t.masked_targets) {
    // Zeros are needed for the MAX reduction: counts are never negative, so the written value wins
    // over the zeros of the ranks that didn't write it.
    at::Tensor slots = at::zeros({t.D, t.M}, at::kLong);
    if (ps::get_pipeline_model_parallel_rank() == 0)
      for (int m = 0; m < t.M; ++m) {
        // Starts anew for each micro-batch, because inputs() adds to it.
        int64_t n = 0;
        batches.push_back(t.inputs(*t.train_data, position(m), &n));
        // Tensor-parallel ranks of one replica read the same samples, so one of them is enough to
        // report the count.
        if (ps::get_tensor_model_parallel_rank() == 0) slots[t.d][m] = n;
      }
    ps::get_world_group()->all_reduce(slots, core::ReduceOp::MAX);
    counted = slots.sum().item<int64_t>();
    // Weights add up to D over all replicas: with D = 2 and 100 counted targets, a micro-batch of
    // 30 weighs 30 * 2 / 100 = 0.6, and four equal ones of 25 weigh 0.5 each, the plain 1/M. If
    // nothing counted, the list stays empty, which avoids dividing by zero.
    for (int m = 0; m < t.M && counted > 0; ++m)
      weights.push_back(static_cast<double>(slots[t.d][m].item<int64_t>()) * static_cast<double>(t.D) /
                        static_cast<double>(counted));
  }
  // The batches read for counting are reused, so the first stage doesn't read them twice.
  // `batches` is empty for plain token data and on later pipeline stages, where inputs are fetched
  // on demand.
  const double loss = t.engine->train_batch(
      [&](int m) { return batches.empty() ? t.inputs(*t.train_data, position(m)) : batches[static_cast<size_t>(m)]; },
      weights);
  // Raised before the finite check, so the error and the log name the step that failed.
  ++t.step;
  StepFigures f;
  f.step = t.step;
  f.loss = loss;
  f.grad_norm = t.engine->last_grad_norm();
  f.lr = t.engine->last_lr();
  f.tokens = t.tokens_per_step;
  f.counted = counted;
  f.seconds = seconds_since(t0);
  // Counts every token processed, ignored targets included, so the rate measures work done.
  f.tokens_per_s = static_cast<double>(t.tokens_per_step) / f.seconds;
  f.tokens_seen = t.tokens_at(t.step);
  // The share of peak arithmetic used: 2e9 FLOP per token at 100 tokens/s against a peak of 1e12
  // gives 0.2. NaN marks an unknown peak.
  f.mfu = t.setup.peak_flops > 0 ? t.flop_per_token * f.tokens_per_s / t.setup.peak_flops
                                 : std::numeric_limits<double>::quiet_NaN();
  // Every rank's peak memory, in one small collective.
  {
    at::Tensor mine = at::full({1}, static_cast<int64_t>(core::peak_resident_bytes()), at::kLong);
    for (const auto& r : ps::get_world_group()->all_gather(mine))
      f.peak_rss_mb.push_back(static_cast<double>(r.item<int64_t>()) / 1e6);
  }
  f.elapsed_s = t.elapsed();
  t.train_s += f.seconds;
  std::vector<double> memory;
  for (double mb : f.peak_rss_mb) memory.push_back(rounded(mb, 1));
  nlohmann::ordered_json record = {
      {"step", f.step},
      {"loss", loss},
      {"grad_norm", f.grad_norm},
      {"lr", f.lr},
      {"tokens", f.tokens_seen},
      {"tokens_per_s", rounded(f.tokens_per_s, 1)},
      {"mfu", std::isfinite(f.mfu) ? nlohmann::ordered_json(rounded(f.mfu, 5)) : nlohmann::ordered_json(nullptr)},
      {"peak_rss_mb", memory},
      {"step_s", rounded(f.seconds, 4)},
      {"time", now_iso()},
      {"elapsed_s", rounded(f.elapsed_s, 3)}};
  if (t.masked_targets) record["counted_tokens"] = f.counted;
  t.log_record(record);
  if (!std::isfinite(f.loss) || !std::isfinite(f.grad_norm)) {
    // Every rank sees the same reduced loss and norm, so every rank stops here.
    t.poisoned = true;
    // A save still pending was started at an earlier, finite step, so it is completed before the
    // throw.
    if (t.writer && t.writer->pending()) t.commit();
    throw NonFiniteStep(str_cat("step ", f.step, "/", steps, ": loss ", f.loss, ", grad_norm ", f.grad_norm,
                                " is not finite: training stopped; nothing is saved from this state",
                                t.writer ? " (the last periodic checkpoint is the last good state)" : ""),
                        f);
  }
  // `step` has already been raised, hence the + 1: this is the first step of this process, not of
  // the run.
  if (t.step == t.start_step + 1) t.first_loss = loss;
  t.last_loss = loss;
  t.losses.push_back(loss);
  t.grad_norms.push_back(f.grad_norm);
  // Average time per step of this process times the steps left: 60 s after 20 steps with 80 to go
  // gives 3 * 80 = 240 s, shown as 4:00. The average includes evaluation and saving.
  const double eta = f.elapsed_s / static_cast<double>(t.step - t.start_step) * static_cast<double>(steps - t.step);
  t.say(str_cat("step ", f.step, "/", steps, " loss ", fmt("%.4f", loss), " grad_norm ", fmt("%.4f", f.grad_norm),
                " lr ", fmt("%.3e", f.lr), t.masked_targets ? str_cat(" counted ", f.counted) : std::string(),
                " tokens/s ", fmt("%.0f", f.tokens_per_s), " elapsed ", clock_time(f.elapsed_s), " eta ",
                clock_time(eta)));
  // Called before the stop flags are gathered, so a callback that calls request_stop() takes
  // effect in this same step.
  for (const auto& cb : t.step_callbacks) cb(f);

  // Step boundary: every rank learns whether any rank was asked to stop and whether every
  // rank's background writes are done, in one small all-reduce.
  at::Tensor flags = at::zeros({2}, at::kLong);
  // With MAX, one rank's request is enough, and if ranks hold different reasons the largest number
  // is the one agreed on.
  flags[0] = stop_request_.load();
  // Worded as "not done yet", so that MAX gives 1 while any rank is still writing, and 0 only when
  // all have finished.
  flags[1] = t.writer && t.writer->pending() && !t.writer->writes_done() ? 1 : 0;
  ps::get_world_group()->all_reduce(flags, core::ReduceOp::MAX);
  t.agreed_stop = static_cast<int>(flags[0].item<int64_t>());
  // The ranks decide from the reduced flag, not from their own, so they commit at the same step.
  if (t.writer && t.writer->pending() && flags[1].item<int64_t>() == 0) t.commit();
  return f;
}

// Collective, like a training step, but leaves the step number alone. Without an evaluation source
// it returns nothing and does no work.
std::optional<EvalFigures> Trainer::evaluate() {
  Impl& t = *impl_;
  if (!t.eval_data) return std::nullopt;
  const int64_t batches = t.c.eval.eval_batches();
  const auto t0 = Clock::now();
  double sum = 0;
  // Positions start from 0 each time, so evaluations at different steps read the same samples.
  // With D = 2, M = 3 and B = 4, call 1 on replica 1 reads micro-batch 2 at ((1 * 2 + 1) * 3 + 2)
  // * 4 = 44.
  for (int64_t call = 0; call < batches; ++call)
    sum += t.engine->eval_batch([&](int m) { return t.inputs(*t.eval_data, ((call * t.D + t.d) * t.M + m) * t.B); });
  EvalFigures f;
  f.step = t.step;
  f.loss = sum / static_cast<double>(batches);
  // Perplexity is the exponential of the mean loss: 2.0 gives about 7.389.
  f.ppl = std::exp(f.loss);
  f.tokens = batches * t.tokens_per_step;
  f.seconds = seconds_since(t0);
  t.eval_s += f.seconds;
  // Kept for the next checkpoint's state, so a resumed run still has its earlier evaluations.
  t.evals.push_back({{"step", f.step}, {"loss", f.loss}});
  t.say(str_cat("eval step ", f.step, " loss ", fmt("%.4f", f.loss), " ppl ", fmt("%.3f", f.ppl)));
  t.log_record({{"event", "eval"},
                {"step", f.step},
                {"eval_loss", f.loss},
                {"eval_ppl", f.ppl},
                {"tokens", f.tokens},
                {"seconds", rounded(f.seconds, 3)},
                {"time", now_iso()}});
  for (const auto& cb : t.eval_callbacks) cb(f);
  return f;
}

// Collective: every rank must call it at the same step, since the random states and possibly the
// moments are gathered. Calling it again at an already saved step does nothing.
void Trainer::save() {
  Impl& t = *impl_;
  if (!t.writer) throw ValueError("`save` names no run directory: there is nowhere to save");
  if (t.poisoned) throw ValueError("the trainer's last step was not finite: nothing is saved from this state");
  if (t.saved_step == t.step) return;
  const auto t0 = Clock::now();
  // Taken on every rank before writing starts, so it describes this step even if a background save
  // completes some steps later.
  const json state = t.trainer_state(t.step);
  // Full moments on the ranks that write them (gathered over the replicas when sharded), so
  // the files are the same with or without sharding; a LoRA run's adapters are gathered from
  // every rank.
  const auto moments = t.engine->full_moments(t.lora || t.model->save_rank.count(ps::get_rank()) > 0);
  t.writer->start(t.step, *t.model, moments.exp_avg, moments.exp_avg_sq, t.names, state,
                  t.c.checkpoint.background_save(), t.lora.get());
  // Marks the step as saved once the write has started, before it is committed.
  t.saved_step = t.step;
  // A background save stays pending instead; train_step() commits it once every rank has written,
  // or finish() does.
  if (!t.c.checkpoint.background_save()) t.commit();
  // Counts only the time training was held up, not the writing that goes on in the background.
  t.save_s += seconds_since(t0);
}

std::optional<SampleFigures> Trainer::sample() {
  Impl& t = *impl_;
  if (!t.sample_text) return std::nullopt;
  return sample(t.c.sample.sample_prompt(), t.c.sample.sample_tokens());
}

// Generates with the live model and engine, so it is timed apart from training. Any prompt may be
// used, even without `sample_every`.
SampleFigures Trainer::sample(const std::string& prompt, int64_t new_tokens) {
  Impl& t = *impl_;
  if (t.poisoned) throw ValueError("the trainer's last step was not finite: its weights are not sampled");
  // Built on the first use when the job configures no periodic samples, and then kept.
  if (!t.sample_text) t.sample_text = SampleText::for_job(t.c);
  const std::vector<int64_t> ids =
      prompt == t.c.sample.sample_prompt() && !t.sample_ids.empty() ? t.sample_ids : t.sample_text->encode(prompt);
  const auto t0 = Clock::now();
  core::set_activity(str_cat("sample at step ", t.step));
  SampleFigures f;
  f.step = t.step;
  f.prompt = prompt;
  f.tokens = sample_greedy(*t.model, *t.engine, t.c.layout, ids, new_tokens, t.sample_text->eos_ids());
  f.text = t.sample_text->decode(f.tokens);
  f.seconds = seconds_since(t0);
  t.sample_s += f.seconds;
  // The screen gets the escaped text; the log record below keeps the text as decoded.
  t.say(str_cat("sample step ", f.step, ": ", printable(f.prompt + f.text)));
  t.log_record({{"event", "sample"},
                {"step", f.step},
                {"prompt", f.prompt},
                {"text", f.text},
                {"tokens", f.tokens},
                {"seconds", rounded(f.seconds, 3)},
                {"time", now_iso()}});
  for (const auto& cb : t.sample_callbacks) cb(f);
  return f;
}

// Commits what is pending, prints the summary and writes the end record. A second call returns at
// once, and so does a call after a recorded failure.
void Trainer::finish() {
  Impl& t = *impl_;
  if (t.finished_once) return;
  // A background save may still be being written, and without this commit it would never be
  // completed.
  if (t.writer && t.writer->pending()) {
    const auto t0 = Clock::now();
    t.commit();
    t.save_s += seconds_since(t0);
  }
  // Set after the commit, so if that throws, the run is not taken for finished.
  t.finished_once = true;
  nlohmann::ordered_json end;
  if (stopping()) {
    end["status"] = "stopped";
    end["stop_reason"] = t.agreed_stop;
    if (t.setup.describe_stop) end["stopped_by"] = t.setup.describe_stop(t.agreed_stop);
  } else {
    // "done" means all steps were taken; "ended" means the caller stopped calling train_step()
    // earlier without a stop request.
    end["status"] = finished() ? "done" : "ended";
  }
  if (t.step > t.start_step)
    t.say(t.summary(stopping() ? str_cat("stopped at step ", t.step, " of ", t.c.schedule.steps(), ": ") : "done: "));
  t.end_log(std::move(end));
}

// Called while an error is already on its way, so nothing may escape from here. It also marks the
// run as finished, so a later finish() can't report success.
void Trainer::record_failure(const std::string& error) noexcept {
  Impl& t = *impl_;
  t.finished_once = true;
  try {
    t.end_log({{"status", "failed"}, {"error", error}});
  } catch (const std::exception&) {
    // The log itself failed: nothing more can be recorded.
  }
}

// Drives the whole run: steps with their periodic work, then a last evaluation, sample and save.
// Each rank must call it.
RunResult Trainer::run() {
  Impl& t = *impl_;
  try {
    const JobConfig& c = t.c;
    const int64_t steps = c.schedule.steps(), eval_every = c.eval.eval_every(), save_every = c.checkpoint.save_every(),
                  sample_every = c.sample.sample_every();
    // The last step is left out because the closing work after the loop covers it: every 50 of 200
    // steps is due at 50, 100 and 150, and 200 is handled once at the end.
    auto due = [&](int64_t every) { return every > 0 && t.step % every == 0 && t.step < steps; };
    while (!finished()) {
      train_step();
      // Evaluation comes before saving, so a checkpoint at the same step contains its result.
      if (due(eval_every)) evaluate();
      if (due(sample_every)) sample();
      // Leaves before the periodic save, as the stop path saves this step itself.
      if (stopping()) break;
      if (t.writer && due(save_every)) save();
    }
    // Tested before the normal ending, so a stop agreed on the very last step is still reported as
    // a stop. This path skips the closing evaluation and sample, to end quickly.
    if (stopping()) {
      t.say(str_cat("stopping at step ", t.step, " on request", t.writer ? ": saving a checkpoint" : ""));
      if (t.writer) save();
      finish();
      return {true, t.agreed_stop, t.step};
    }
    const int64_t ran = t.step - t.start_step;
    if (eval_every > 0 || t.eval_data) evaluate();
    if (sample_every > 0 && (ran > 0 || t.step == 0)) sample();
    // A resumed run that took no step has nothing new, so its checkpoint is not written again. A
    // fresh run of 0 steps still saves its starting state.
    if (t.writer && (ran > 0 || t.resumed_from.empty())) save();
    finish();
    return {false, 0, t.step};
  } catch (const std::exception& e) {
    // The reason is logged first, then the same exception goes on to the caller.
    record_failure(e.what());
    throw;
  }
}

}  // namespace vorlen::train
