// The Trainer driven as a library, in the test's own process at 1 x 1 and on real ranks at
// tp 2 x pp 2 and pp 2 x dp 2: steps with their figures, evaluation, callbacks, a save and a
// resume that continues with the losses of the run that never stopped (bit for bit at the
// same layout), and a stop request on one rank that every rank obeys at the same step.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/multirank.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/train/checkpoint.h"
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

}  // namespace
