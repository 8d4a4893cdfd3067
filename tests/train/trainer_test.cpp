// The Trainer driven as a library, in the test's own process at 1 x 1 and on real ranks at
// tp 2 x pp 2 and pp 2 x dp 2: steps with their figures, evaluation, callbacks, a save and a
// resume that continues with the losses of the run that never stopped (bit for bit at the
// same layout), and a stop request on one rank that every rank obeys at the same step; the
// JSON log as the whole record of a run (steps, evaluations, samples, saves, how it ended,
// read back as the plots read it); samples that leave training the same bit for bit at every
// stage layout.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ATen/CPUGeneratorImpl.h>
#include <nlohmann/json.hpp>
#include "tests/support/multirank.h"

#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/run_log.h"
#include "vorlen/train/trainer.h"

namespace {

namespace fs = std::filesystem;
namespace ps = vorlen::core::parallel_state;
using namespace vorlen::train;

// One directory per test process tree: rank processes find their parent's.
fs::path work_dir() {
  const int owner = vorlen::testing::in_rank_process() ? ::getppid() : ::getpid();
  return fs::temp_directory_path() / ("vorlen_trainer_test_" + std::to_string(owner));
}

// The tiny preset as a Hugging Face checkpoint (made once, by the test process).
std::string tiny_model() {
  const fs::path dir = work_dir() / "tiny";
  if (!vorlen::testing::in_rank_process() && !fs::exists(dir / "config.json")) {
    const auto config = vorlen::model::llama::preset_config("tiny");
    vorlen::model::llama::write_hf_checkpoint(dir.string(), config,
                                              vorlen::model::llama::init_weights(config, 0, at::kFloat));
  }
  return dir.string();
}

// Byte tokens with some structure, the same on every rank.
at::Tensor tokens(int64_t n, uint64_t seed) {
  at::Tensor t = at::empty({n}, at::kLong);
  uint64_t x = seed;
  for (int64_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    t[i] = static_cast<int64_t>((x >> 40) % 16 + (i % 7) * 16);
  }
  return t;
}

JobConfig job(int tp, int pp, int grad_accum, int64_t steps) {
  JobConfig c;
  c.model.model(tiny_model()).cache_dir((work_dir() / ("cache-" + std::to_string(tp) + std::to_string(pp))).string());
  c.layout.tp(tp).pp(pp).seq_len(32).micro_batch(2);
  c.schedule.steps(steps).grad_accum(grad_accum).lr(3e-3).warmup(2);
  return c;
}

TrainerSetup in_memory(const JobConfig& c) {
  TrainerSetup s;
  s.train_data = std::make_shared<TokenDataSource>(TokenData(tokens(40000, 1), c.layout.seq_len(), 256, "train"));
  s.eval_data = std::make_shared<TokenDataSource>(TokenData(tokens(4000, 2), c.layout.seq_len(), 256, "eval"));
  s.say = [](const std::string&) {};
  return s;
}

// The losses of `steps` steps from a fresh start.
std::vector<double> straight_losses(const JobConfig& c) {
  Trainer t(c, in_memory(c));
  std::vector<double> out;
  while (!t.finished()) out.push_back(t.train_step().loss);
  t.finish();
  return out;
}

// Trains to step `split`, saves, then resumes in a new Trainer to the end: the losses of both.
std::vector<double> resumed_losses(JobConfig c, const std::string& run, int64_t split) {
  std::vector<double> out;
  c.checkpoint.save(run);
  {
    JobConfig first = c;
    Trainer t(first, in_memory(first));
    for (int64_t i = 0; i < split; ++i) out.push_back(t.train_step().loss);
    t.save();
    t.finish();
  }
  c.checkpoint.resume(run);
  Trainer t(c, in_memory(c));
  EXPECT_EQ(t.step(), split);
  while (!t.finished()) out.push_back(t.train_step().loss);
  t.finish();
  return out;
}

class TrainerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vorlen::testing::in_rank_process()) {
      fs::create_directories(work_dir());
      tiny_model();
    }
  }
  static void TearDownTestSuite() {
    if (vorlen::testing::in_rank_process()) return;
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
  }
};

TEST_F(TrainerTest, StepsEvaluatesSavesAndResumesInProcess) {
  const JobConfig c = job(1, 1, 2, 6);
  Trainer t(c, in_memory(c));
  std::vector<StepFigures> seen;
  std::vector<EvalFigures> evals;
  t.on_step([&](const StepFigures& f) { seen.push_back(f); });
  t.on_eval([&](const EvalFigures& f) { evals.push_back(f); });
  const auto e0 = t.evaluate();
  ASSERT_TRUE(e0.has_value());
  EXPECT_EQ(e0->step, 0);
  EXPECT_NEAR(e0->ppl, std::exp(e0->loss), 1e-9 * e0->ppl);
  // Evaluation changes nothing: twice the same loss.
  EXPECT_EQ(t.evaluate()->loss, e0->loss);
  std::vector<double> losses;
  for (int i = 1; i <= 3; ++i) {
    const StepFigures f = t.train_step();
    EXPECT_EQ(f.step, i);
    EXPECT_EQ(f.tokens, 2 * 2 * 32);  // B x M x dp x S
    EXPECT_TRUE(std::isfinite(f.loss) && std::isfinite(f.grad_norm) && f.tokens_per_s > 0) << f.loss;
    EXPECT_NEAR(f.lr, 3e-3 * std::min(1.0, i / 2.0), 1e-12) << "linear warm-up over 2 steps";
    losses.push_back(f.loss);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].loss, losses[2]);
  EXPECT_LT(t.evaluate()->loss, e0->loss) << "three steps on structured data lower the held-out loss";
  EXPECT_EQ(evals.size(), 3u);
  EXPECT_THROW(t.save(), vorlen::ValueError) << "no `save` directory";
  t.finish();

  // The same six steps straight, and split at step 3 by a checkpoint.
  const auto straight = straight_losses(c);
  ASSERT_EQ(straight.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(straight[i], losses[i]) << "step " << i + 1;
  const std::string run = (work_dir() / "run-1x1").string();
  EXPECT_EQ(resumed_losses(c, run, 3), straight);
  EXPECT_TRUE(verify_directory(run + "/step-00000003"));
  EXPECT_EQ(resolve_step_dir(run), run + "/step-00000003") << "the resumed run saved nothing by itself";

  // run(): a stop requested during step 2 ends the run at step 2 with a checkpoint of it.
  JobConfig stopping = c;
  stopping.checkpoint.save((work_dir() / "run-stop").string());
  Trainer s(stopping, in_memory(stopping));
  std::vector<SaveFigures> saves;
  s.on_save([&](const SaveFigures& f) { saves.push_back(f); });
  s.on_step([&](const StepFigures& f) {
    if (f.step == 2) s.request_stop(15);
  });
  const RunResult r = s.run();
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.stop_reason, 15);
  EXPECT_EQ(r.step, 2);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].step, 2);
  EXPECT_EQ(saves[0].dir, stopping.checkpoint.save() + "/step-00000002");
  // Its trainer_state.json holds the run's settings, read back to the same configuration.
  const Checkpoint k = open_checkpoint(stopping.checkpoint.save());
  EXPECT_EQ(JobConfig::from_json(k.state).to_json(), stopping.to_json());
}

TEST_F(TrainerTest, NonFiniteStepStopsTrainingAndSavesNothing) {
  JobConfig c = job(1, 1, 1, 3);
  c.checkpoint.save((work_dir() / "run-nan").string());
  c.schedule.lr(1e30).warmup(0);  // the first update makes the weights overflow
  c.optimizer.clip_grad(0);
  Trainer t(c, in_memory(c));
  t.train_step();
  EXPECT_THROW(
      {
        for (int i = 0; i < 2; ++i) t.train_step();
      },
      NonFiniteStep);
  EXPECT_THROW(t.save(), vorlen::ValueError);
  EXPECT_THROW(t.train_step(), vorlen::ValueError);
  EXPECT_FALSE(fs::exists(c.checkpoint.save() + "/latest"));
}

// A job's ranks run one Trainer after another in the same processes: the next one may start on
// rank 1 while rank 0 still holds the run directory for the last one, and is not refused.
TEST_F(TrainerTest, TheNextTrainerStartsWhileRankZeroStillHoldsTheRun) {
  const std::string run = (work_dir() / "run-next").string();
  vorlen::testing::run_ranks(2, [&] {
    JobConfig c = job(1, 2, 2, 2);
    c.checkpoint.save(run);
    std::optional<Trainer> first(std::in_place, c, in_memory(c));
    first->run();
    if (ps::get_rank() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    first.reset();  // rank 0 lets go of the run directory only now
    c.checkpoint.resume(run);
    c.schedule.steps(3);
    c.checkpoint.override(true);
    Trainer next(c, in_memory(c));
    EXPECT_EQ(next.step(), 2);
    next.run();
    EXPECT_EQ(next.step(), 3);
  });
}

TEST_F(TrainerTest, ResumeAndStopAcrossRanks) {
  struct Layout {
    int world, tp, pp, grad_accum;
  };
  for (const Layout& l : {Layout{4, 2, 2, 2}, Layout{4, 1, 2, 2}}) {
    SCOPED_TRACE(::testing::Message() << "tp " << l.tp << " x pp " << l.pp << " in " << l.world);
    const std::string run = (work_dir() / ("run-" + std::to_string(l.tp) + std::to_string(l.pp))).string();
    vorlen::testing::run_ranks(l.world, [&] {
      const JobConfig c = job(l.tp, l.pp, l.grad_accum, 4);
      const auto straight = straight_losses(c);
      EXPECT_EQ(resumed_losses(c, run, 2), straight);

      // A stop asked on global rank 0 alone: every rank stops after the same step.
      Trainer t(c, in_memory(c));
      t.train_step();
      if (ps::get_rank() == 0) t.request_stop(2);
      EXPECT_FALSE(t.stopping()) << "before the next step boundary";
      t.train_step();
      EXPECT_TRUE(t.stopping());
      EXPECT_EQ(t.step(), 2);
      t.finish();
    });
  }
}

// ---------------------------------------------------------------------------------------
// The JSON log.

std::vector<nlohmann::json> log_records(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> of_event(const std::vector<nlohmann::json>& records, const std::string& event) {
  std::vector<nlohmann::json> out;
  for (const auto& r : records)
    if (r.value("event", "step") == event) out.push_back(r);
  return out;
}

// The parameters that enter matrix products, counted from the model itself at 1 x 1: every
// 2-D weight but the input embedding.
int64_t matrix_parameters(vorlen::model::llama::LlamaForCausalLMPipe& model) {
  int64_t n = 0;
  for (const auto& p : model.named_parameters())
    if (p.value().dim() == 2 && p.key().find("embed") == std::string::npos) n += p.value().numel();
  return n;
}

// A run that evaluates, samples and saves, and is stopped: every record it should leave, with
// the figures the plots read (run_log.h) under the names they read them by.
TEST_F(TrainerTest, TheLogRecordsEveryStepEvaluationSampleSaveAndTheEnd) {
  JobConfig c = job(1, 1, 2, 8);
  const std::string log = (work_dir() / "complete.jsonl").string();
  c.logging.json_log(log);
  c.eval.eval_every(2);
  c.checkpoint.save((work_dir() / "run-log").string()).save_every(2);
  c.sample.sample_every(3).sample_prompt("ab").sample_tokens(5);
  c.data.data_format("bytes");  // the run's text is bytes: samples are encoded as such
  TrainerSetup setup = in_memory(c);
  setup.peak_flops = 1e12;
  setup.describe_stop = [](int reason) { return "reason " + std::to_string(reason); };
  Trainer t(c, std::move(setup));
  std::vector<SaveFigures> saves;
  std::vector<SampleFigures> samples;
  t.on_save([&](const SaveFigures& f) { saves.push_back(f); });
  t.on_sample([&](const SampleFigures& f) { samples.push_back(f); });
  t.on_step([&](const StepFigures& f) {
    if (f.step == 5) t.request_stop(15);
  });
  const int64_t matrix = matrix_parameters(t.model());
  const RunResult r = t.run();
  ASSERT_TRUE(r.stopped);
  ASSERT_EQ(r.step, 5);

  const auto records = log_records(log);
  ASSERT_FALSE(records.empty());
  const auto& start = records.front();
  EXPECT_EQ(start["event"], "start");
  const int64_t per_step = 2 * 2 * 32;  // B x M x dp x S
  EXPECT_EQ(start["tokens_per_step"], per_step);
  EXPECT_EQ(start["peak_flops"], 1e12);
  EXPECT_EQ(start["world_size"], 1);
  // 6 N + 6 L H S, N counted from the weights.
  const double flop_per_token = 6.0 * static_cast<double>(matrix) + 6.0 * 4 * 256 * 32;
  EXPECT_EQ(start["flop_per_token"].get<double>(), flop_per_token);

  const auto steps = of_event(records, "step");
  ASSERT_EQ(steps.size(), 5u);
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(s.dump());
    EXPECT_EQ(s["step"], static_cast<int64_t>(i) + 1);
    EXPECT_EQ(s["tokens"], per_step * (static_cast<int64_t>(i) + 1)) << "tokens trained on by the end of the step";
    for (const char* key : {"loss", "grad_norm", "lr", "tokens_per_s", "mfu", "step_s", "elapsed_s"})
      EXPECT_TRUE(s[key].is_number()) << key;
    // MFU: the step's model FLOP per second over the peak, logged to 5 decimals.
    EXPECT_NEAR(s["mfu"].get<double>(), flop_per_token * s["tokens_per_s"].get<double>() / 1e12, 2e-5);
    ASSERT_EQ(s["peak_rss_mb"].size(), 1u) << "one entry per rank";
    EXPECT_GT(s["peak_rss_mb"][0].get<double>(), 10.0) << "a LibTorch process holds more than 10 MB";
    if (i > 0) {
      EXPECT_GE(s["peak_rss_mb"][0].get<double>(), steps[i - 1]["peak_rss_mb"][0].get<double>());
    }
  }
  const auto evals = of_event(records, "eval");
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_EQ(evals[0]["step"], 2);
  EXPECT_EQ(evals[1]["step"], 4);
  EXPECT_EQ(evals[0]["tokens"], per_step) << "one batch of B x M x dp samples";
  EXPECT_NEAR(evals[0]["eval_ppl"].get<double>(), std::exp(evals[0]["eval_loss"].get<double>()), 1e-9);

  const auto sample_records = of_event(records, "sample");
  ASSERT_EQ(sample_records.size(), 1u);
  ASSERT_EQ(samples.size(), 1u);
  const auto& sr = sample_records[0];
  EXPECT_EQ(sr["step"], 3);
  EXPECT_EQ(sr["prompt"], "ab");
  EXPECT_EQ(sr["tokens"].get<std::vector<int64_t>>(), samples[0].tokens);
  EXPECT_EQ(samples[0].tokens.size(), 5u) << "bytes have no end-of-sequence token";
  std::string bytes;
  for (int64_t id : samples[0].tokens) bytes += static_cast<char>(id);
  EXPECT_EQ(samples[0].text, bytes);

  const auto save_records = of_event(records, "save");
  ASSERT_EQ(save_records.size(), 3u) << "steps 2 and 4, and the stop at 5";
  ASSERT_EQ(saves.size(), 3u);
  for (size_t i = 0; i < saves.size(); ++i) {
    EXPECT_EQ(save_records[i]["step"], saves[i].step);
    EXPECT_EQ(save_records[i]["path"], saves[i].dir);
    EXPECT_EQ(save_records[i]["bytes"], saves[i].bytes);
    EXPECT_GT(saves[i].bytes, 4u * 3033344u) << "the float32 weights at least";
    EXPECT_TRUE(save_records[i]["seconds"].is_number());
    EXPECT_TRUE(fs::is_directory(saves[i].dir));
  }
  EXPECT_EQ(saves.back().step, 5);

  const auto& end = records.back();
  EXPECT_EQ(end["event"], "end");
  EXPECT_EQ(end["status"], "stopped");
  EXPECT_EQ(end["stop_reason"], 15);
  EXPECT_EQ(end["stopped_by"], "reason 15");
  EXPECT_EQ(end["steps"], 5);
  EXPECT_EQ(end["tokens"], 5 * per_step);
  EXPECT_GE(end["elapsed_s"].get<double>(), steps.back()["elapsed_s"].get<double>());
  EXPECT_EQ(end["loss"], steps.back()["loss"]);

  // The plots read the same figures back.
  const RunLog read = read_run_log(log, "run");
  EXPECT_EQ(read.series.at("loss").steps.size(), 5u);
  EXPECT_EQ(read.series.at("mfu").values.size(), 5u);
  EXPECT_EQ(read.series.at("peak_rss_mb[0]").values.size(), 5u);
  EXPECT_EQ(read.series.at("eval_loss").steps, (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(read.tokens_at(3), 3.0 * per_step);
  ASSERT_EQ(read.saves.size(), 3u);
  EXPECT_EQ(read.saves[0].bytes, static_cast<double>(saves[0].bytes));
  EXPECT_EQ(read.end["status"], "stopped");
}

// A run that fails says so in its final record with the error, whether run() sees the error
// or a loop of the caller's ends without finish().
TEST_F(TrainerTest, AFailedRunEndsItsLogWithTheError) {
  JobConfig c = job(1, 1, 1, 3);
  c.schedule.lr(1e30).warmup(0);  // the first update makes the weights overflow
  c.optimizer.clip_grad(0);
  c.logging.json_log((work_dir() / "failed.jsonl").string());
  {
    Trainer t(c, in_memory(c));
    EXPECT_THROW(t.run(), NonFiniteStep);
  }
  auto records = log_records(c.logging.json_log());
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.back()["status"], "failed");
  EXPECT_NE(records.back()["error"].get<std::string>().find("is not finite"), std::string::npos)
      << records.back().dump();
  const auto steps = of_event(records, "step");
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps.back()["loss"].is_null()) << "the step that was not finite is logged as such";

  c.schedule.lr(3e-3);
  c.logging.json_log((work_dir() / "abandoned.jsonl").string());
  {
    Trainer t(c, in_memory(c));
    t.train_step();
  }
  records = log_records(c.logging.json_log());
  EXPECT_EQ(records.back()["status"], "failed");
  EXPECT_EQ(records.back()["steps"], 1);
  EXPECT_NE(records.back()["error"].get<std::string>().find("before finish()"), std::string::npos);
}

std::string random_state() {
  auto gen = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  at::Tensor s = gen.get_state();
  return std::string(reinterpret_cast<const char*>(s.data_ptr<uint8_t>()), static_cast<size_t>(s.numel()));
}

// Samples generated between steps, at every stage layout: the same losses bit for bit as a run
// without them, the random state untouched, the same text on every rank, and from the initial
// weights the text the model gives at 1 x 1.
TEST_F(TrainerTest, SamplesLeaveTrainingAsItWasAtEveryLayout) {
  auto sampling = [](JobConfig c) {
    c.sample.sample_every(1).sample_prompt("abc").sample_tokens(6);
    c.data.data_format("bytes");
    return c;
  };
  std::vector<int64_t> reference;  // from the initial weights at 1 x 1
  {
    const JobConfig c = sampling(job(1, 1, 2, 3));
    Trainer t(c, in_memory(c));
    reference = t.sample()->tokens;
    t.finish();
  }
  ASSERT_EQ(reference.size(), 6u);
  struct Layout {
    int tp, pp;
    const char* layout;
    int virtual_stages = 1;  // several chunks per rank: decoded by the engine's schedule, no cache
  };
  const std::vector<Layout> layouts = {{2, 1, "fused"},     {1, 2, "per-layer"}, {2, 2, "fused"},
                                       {2, 2, "per-layer"}, {1, 2, "fused", 2},  {2, 2, "per-layer", 2}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(::testing::Message() << "tp " << l.tp << " x pp " << l.pp << " " << l.layout << " virtual stages "
                                      << l.virtual_stages);
    vorlen::testing::run_ranks(4, [&] {
      JobConfig plain = job(l.tp, l.pp, 2, 3);
      plain.layout.layout(l.layout).virtual_stages(l.virtual_stages);
      const auto straight = straight_losses(plain);
      const JobConfig c = sampling(plain);
      Trainer t(c, in_memory(c));
      std::vector<double> losses;
      const auto first = t.sample();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->tokens, reference) << "the initial weights' text at 1 x 1";
      while (!t.finished()) {
        losses.push_back(t.train_step().loss);
        const std::string before = random_state();
        const SampleFigures f = t.sample(c.sample.sample_prompt(), 6);
        EXPECT_EQ(random_state(), before);
        // Every rank holds the same tokens: rank 0's, broadcast.
        at::Tensor mine = at::tensor(f.tokens, at::kLong);
        at::Tensor first_rank = mine.clone();
        ps::get_world_group()->broadcast(first_rank, 0);
        EXPECT_TRUE(at::equal(mine, first_rank));
      }
      t.finish();
      EXPECT_EQ(losses, straight) << "bit for bit";
    });
  }
}

}  // namespace
