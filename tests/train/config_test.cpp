// The job configuration: a run file and trainer_state.json read back to the configuration they
// came from, a trainer_state.json of the form written before every setting was recorded still
// read, and every mistake named by its file, line and setting.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/train/config.h"

namespace {

using nlohmann::json;
using vorlen::train::JobConfig;

// A configuration with a value other than the default in every section, including the
// awkward ones: quotes and non-ASCII in strings, a seed past int64, an unset and a set
// optional, a list.
JobConfig unusual() {
  JobConfig c;
  c.model.model("/models/\"tiny\" é").cache_dir("/cache dir");
  c.layout.tp(2).pp(2).virtual_stages(2).layout("per-layer").partition({0, 3, 5, 7, 10}).split_dlayer(false);
  c.layout.seq_len(64).micro_batch(3).recompute_interval(2).recompute_grad_step(2).low_mem(true);
  // The shift binds before the `|`, so the seed is 2^63 + 5 = 9223372036854775813, above the int64
  // maximum of 9223372036854775807. Doubles of that size lie 2048 apart, so a trip through a
  // double would lose the 5.
  c.layout.attention_form("cuda").dtype("bfloat16").grad_reduce_dtype("bfloat16").seed(uint64_t(1) << 63 | 5);
  c.optimizer.weight_decay(0.1).beta1(0.8).beta2(0.999).eps(1e-6).clip_grad(0).zero(1);
  // One third has no finite decimal form, so the printed run file must carry enough digits, up to
  // 17 significant ones, to give the same double back.
  c.schedule.steps(123).grad_accum(6).lr(1.0 / 3.0).min_lr(1e-5).warmup(7);
  c.data.data("corpus.jsonl").tokenizer("/tok").shuffle(true);
  c.checkpoint.save("run").save_every(5).keep_last(2).background_save(true).save_dtype("bfloat16").resume("run");
  c.logging.json_log("log.jsonl");
  c.eval.eval_fraction(0.25).eval_every(10).eval_batches(3);
  c.lora.lora_rank(16).lora_alpha(32).lora_dropout(0.05).lora_targets("q,v").lora("/adapters/a");
  return c;
}

TEST(JobConfig, RunFileAndJsonReadBackToTheSameConfiguration) {
  JobConfig no_min_lr = unusual();
  // Clearing min_lr gives a configuration where an unset optional stands among changed settings.
  // Reading it back must leave it unset and not turn it into a number.
  no_min_lr.schedule.min_lr(std::nullopt);
  for (const JobConfig& c : {JobConfig{}, unusual(), no_min_lr}) {
    const std::string toml = c.to_toml();
    const JobConfig back = JobConfig::from_toml(toml, "printed.toml");
    // Configurations are compared through their JSON, so a setting that to_json left out would go
    // unnoticed here. The printed run file is shown on failure because it is the text that was
    // misread.
    EXPECT_EQ(back.to_json(), c.to_json()) << toml;
    // Printing what was read must give the same text again, which also catches a setting that
    // to_toml writes but from_toml drops.
    EXPECT_EQ(back.to_toml(), toml);
    EXPECT_EQ(JobConfig::from_json(c.to_json()).to_json(), c.to_json());
  }
  // Settings sit where trainer_state.json has always kept them.
  const json j = unusual().to_json();
  // The stored names differ from the setters: steps() is kept as total_steps and warmup() as
  // warmup_steps. A round trip alone would not notice a renamed key, since writer and reader would
  // change together, but state files already on disk would no longer match.
  EXPECT_EQ(j["schedule"]["total_steps"], 123);
  EXPECT_EQ(j["schedule"]["warmup_steps"], 7);
  // Some settings are stored in another section than the one they are set in. grad_accum belongs
  // to schedule but is kept under layout, and eval_fraction belongs to eval but is kept under
  // data.
  EXPECT_EQ(j["layout"]["grad_accum"], 6);
  EXPECT_EQ(j["data"]["path"], "corpus.jsonl");
  EXPECT_EQ(j["data"]["eval_fraction"], 0.25);
  EXPECT_EQ(j["optimizer"]["beta2"], 0.999);
  // recompute_interval() is stored as activation_checkpoint_interval and attention_form() as
  // device, both under job and not under layout.
  EXPECT_EQ(j["job"]["activation_checkpoint_interval"], 2);
  EXPECT_EQ(j["job"]["device"], "cuda");
  EXPECT_EQ(j["lora"]["rank"], 16);
  EXPECT_EQ(j["lora"]["targets"], "q,v");
}

TEST(JobConfig, RunFileOverridesOnlyWhatItGives) {
  const JobConfig c = JobConfig::from_toml(
      "[schedule]\nsteps = 5\nlr = 1\n\n[layout]\nseq_len = 48\npartition = [0, 4, 10]\n", "run.toml");
  // The expected value starts from the defaults and receives just the settings in the text, so
  // equality also shows that the others kept their defaults. The text gives lr as the integer 1,
  // which has to be accepted for a floating-point setting.
  JobConfig want;
  want.schedule.steps(5).lr(1.0);
  want.layout.seq_len(48).partition({0, 4, 10});
  EXPECT_EQ(c.to_json(), want.to_json());
  // Over a base: the base's other settings stay.
  JobConfig base;
  base.data.data("x.npy");
  EXPECT_EQ(JobConfig::from_toml("[schedule]\nsteps = 5\n", "run.toml", base).data.data(), "x.npy");
}

// A trainer_state.json as runs wrote it before: the schedule's min_lr given as the rate itself
// for a constant rate, no model, checkpoint, logging or eval objects.
TEST(JobConfig, OlderTrainerStateIsRead) {
  // Besides settings, the object records the progress of a run, such as step, position, last_lr
  // and losses. Reading has to pass over these without an error. The keys tp, pp, seq_len and
  // micro_batch stand in both layout and job, with equal values.
  const json state = json::parse(R"({
    "format": "vorlen-trainer-state", "version": 1, "step": 4,
    "schedule": {"kind": "constant", "lr": 0.003, "min_lr": 0.003, "warmup_steps": 2, "total_steps": 8,
                 "position": 4, "last_lr": 0.003},
    "optimizer": {"name": "adamw", "beta1": 0.9, "beta2": 0.95, "eps": 1e-08, "weight_decay": 0.5,
                  "clip_grad": 1.0, "zero": 1},
    "data": {"path": "corpus.txt", "format": "auto", "num_samples": 100, "samples_per_step": 4, "epoch": 0,
             "shuffle": true, "shuffle_seed": 3, "eval_fraction": 0.1},
    "layout": {"tp": 2, "pp": 2, "dp": 1, "layout": "fused", "micro_batch": 2, "grad_accum": 2, "seq_len": 32},
    "job": {"tp": 2, "pp": 2, "seq_len": 32, "micro_batch": 2, "activation_checkpoint_interval": 1, "seed": 3},
    "losses": [1, 2, 3, 4]})");
  const JobConfig c = JobConfig::from_json(state);
  EXPECT_EQ(c.schedule.lr(), 0.003);
  // The schedule's kind is constant and its min_lr equals lr, 0.003. Such a floor has to come back
  // as unset, not as an explicit 0.003.
  EXPECT_FALSE(c.schedule.min_lr().has_value());
  EXPECT_EQ(c.schedule.warmup(), 2);
  EXPECT_EQ(c.schedule.steps(), 8);
  EXPECT_EQ(c.schedule.grad_accum(), 2);
  EXPECT_EQ(c.optimizer.weight_decay(), 0.5);
  EXPECT_EQ(c.optimizer.zero(), 1);
  EXPECT_EQ(c.data.data(), "corpus.txt");
  EXPECT_TRUE(c.data.shuffle());
  EXPECT_EQ(c.eval.eval_fraction(), 0.1);
  EXPECT_EQ(c.layout.tp(), 2);
  EXPECT_EQ(c.layout.recompute_interval(), 1);
  EXPECT_EQ(c.layout.seed(), 3u);
  EXPECT_EQ(c.checkpoint.save(), "");  // not recorded then: the default

  json bad = state;
  // One value is changed in a copy of a state that was just read without error, so the error can
  // come from nothing else. Its message must give both the JSON path and the name of the setting,
  // since the two differ here.
  bad["schedule"]["total_steps"] = "eight";
  try {
    JobConfig::from_json(bad);
    ADD_FAILURE() << "no error";
  } catch (const vorlen::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("\"schedule.total_steps\" (`steps`)"), std::string::npos) << e.what();
  }
}

// `expected` is a piece of the message, not all of it, so a case can pin the position, the wording
// or both. `name` only labels a failure.
struct Mistake {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(JobConfig, RunFileMistakesNameTheFileLineAndSetting) {
  const std::vector<Mistake> cases = {
      {"syntax", "[schedule]\nsteps = = 3\n", "run.toml:2:"},
      {"unknown section", "[scheduel]\nsteps = 3\n", "run.toml:1: scheduel is not a section (the sections are "},
      {"key outside a section", "steps = 3\n", "run.toml:1: steps is not inside a section"},
      {"unknown setting", "[schedule]\n\nstep = 3\n", "run.toml:3: [schedule] has no setting step"},
      {"setting of another section", "[optimizer]\nsteps = 3\n", "[optimizer] has no setting steps"},
      {"wrong type", "[schedule]\nsteps = \"3\"\n", "run.toml:2: [schedule] steps must be an integer that fits"},
      {"float for an integer", "[layout]\ntp = 2.0\n", "[layout] tp must be an integer"},
      {"string for a switch", "[data]\nshuffle = \"yes\"\n", "[data] shuffle must be a boolean, got a string"},
      {"out of range", "[schedule]\nsteps = -1\n", "run.toml:2: [schedule] steps must not be negative, got -1"},
      {"not a choice", "[data]\ndata_format = \"u8\"\n", "[data] data_format must be 'auto', 'u16', 'u32' or 'bytes'"},
      {"list of strings", "[layout]\npartition = [\"0\"]\n", "[layout] partition must be an array of integers"},
      {"int past the field", "[schedule]\ngrad_accum = 4294967297\n", "[schedule] grad_accum must be an integer"},
  };
  for (const auto& c : cases) {
    try {
      // Reaching the next line means nothing was thrown. An exception of another type is not
      // caught here, so it fails the test and the remaining cases do not run.
      JobConfig::from_toml(c.text, "run.toml");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// Values set from code have no file or line, so validate() can only name the setting, which it
// puts in backquotes.
TEST(JobConfig, ValidateNamesTheSettings) {
  struct Case {
    const char* name;
    std::function<void(JobConfig&)> change;
    std::string expected;
  };
  // NaN has its own case because it compares false with everything, so a test such as x < 0 || x
  // >= 1 would let it pass. Cases for a bad value first give the setting it depends on: the
  // `save_dtype` case sets a save directory, and the LoRA value cases set a rank. Otherwise the
  // message about the missing setting could come instead.
  const std::vector<Case> cases = {
      {"no model", [](JobConfig& c) { c.model.model(""); }, "`model` is required"},
      {"no data", [](JobConfig& c) { c.data.data(""); }, "`data` is required"},
      {"negative steps", [](JobConfig& c) { c.schedule.steps(-1); }, "`steps` must not be negative, got -1"},
      {"zero grad_accum", [](JobConfig& c) { c.schedule.grad_accum(0); }, "`grad_accum` must be at least 1, got 0"},
      {"zero 2", [](JobConfig& c) { c.optimizer.zero(2); }, "`zero` must be at most 1, got 2"},
      {"eval_fraction 1", [](JobConfig& c) { c.eval.eval_fraction(1); }, "`eval_fraction` must lie in [0, 1), got 1"},
      {"eval_fraction NaN", [](JobConfig& c) { c.eval.eval_fraction(std::numeric_limits<double>::quiet_NaN()); },
       "`eval_fraction` must be a finite number"},
      {"both evaluations", [](JobConfig& c) { c.eval.eval_fraction(0.1).eval_data("e.npy"); },
       "give `eval_data` or `eval_fraction`, not both"},
      {"eval_every alone", [](JobConfig& c) { c.eval.eval_every(2); }, "`eval_every` needs `eval_data` FILE"},
      {"save_every alone", [](JobConfig& c) { c.checkpoint.save_every(2); }, "`save_every` needs `save` DIR"},
      {"keep_last alone", [](JobConfig& c) { c.checkpoint.keep_last(1); }, "`keep_last` needs `save` DIR"},
      {"save_dtype alone", [](JobConfig& c) { c.checkpoint.save_dtype("float32"); }, "`save_dtype` needs `save`"},
      {"save_dtype", [](JobConfig& c) { c.checkpoint.save("r").save_dtype("fp8"); }, "`save_dtype` must be"},
      {"data_format", [](JobConfig& c) { c.data.data_format("npz"); }, "`data_format` must be 'auto', 'u16'"},
      {"lora_alpha", [](JobConfig& c) { c.lora.lora_rank(8).lora_alpha(0); }, "`lora_alpha` must be positive"},
      {"lora_dropout", [](JobConfig& c) { c.lora.lora_rank(8).lora_dropout(1); }, "`lora_dropout` must lie in [0, 1)"},
      {"lora_targets", [](JobConfig& c) { c.lora.lora_rank(8).lora_targets("q,lm_head"); },
       "`lora_targets`: unknown projection 'lm_head'"},
      {"lora_targets alone", [](JobConfig& c) { c.lora.lora_targets("q"); }, "`lora_targets` needs `lora_rank`"},
  };
  for (const auto& k : cases) {
    JobConfig c;
    c.model.model("m");
    c.data.data("d.npy");
    // Model and data are filled in because both are required. Checking that the configuration is
    // valid before the change proves that the change alone causes the error, so each case starts
    // from a fresh one.
    EXPECT_NO_THROW(c.validate());
    k.change(c);
    try {
      c.validate();
      ADD_FAILURE() << k.name << ": no error";
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(k.expected), std::string::npos) << k.name << ": " << e.what();
    }
  }
}

}  // namespace
