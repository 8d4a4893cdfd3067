// vorlen train: the command around the library's Trainer (vorlen/train/trainer.h). Its options
// are the settings of a JobConfig (vorlen/train/config.h), given as flags, in a run file
// (--config FILE; flags win), or both; --print-config shows the result as a run file. The
// settings are checked before any rank starts; every rank then sets up a Trainer and runs it,
// with the command's stop signals and test hooks around it.
#include <torch/torch.h>

#include <iostream>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "tools/stop_signals.h"
#include "tools/test_hooks.h"
#include "vorlen/core/torch_error.h"
#include "vorlen/train/token_cache.h"
#include "vorlen/train/trainer.h"

namespace vorlen::tools {

namespace {

using train::JobConfig;

struct TrainCommand {
  LaunchOptions launch;
  std::string config_file;
  bool print_config = false;
  JobConfig config;
};

const OptionTable<JobConfig>& job_config_options() {
  static const OptionTable<JobConfig> table = [] {
    OptionTable<JobConfig> t;
    t.include(&JobConfig::model, settings_options<train::ModelSource>("[model]"));
    t.include(&JobConfig::data, settings_options<train::DataConfig>("[data]"));
    t.include(&JobConfig::checkpoint, settings_options<train::CheckpointConfig>("[checkpoint]"));
    t.include(&JobConfig::layout, layout_options());
    t.include(&JobConfig::schedule, settings_options<train::ScheduleConfig>("[schedule]"));
    t.include(&JobConfig::optimizer, settings_options<train::OptimizerConfig>("[optimizer]"));
    t.include(&JobConfig::eval, settings_options<train::EvalConfig>("[eval]"));
    t.include(&JobConfig::logging, settings_options<train::LoggingConfig>("[logging]"));
    return t;
  }();
  return table;
}

const OptionTable<TrainCommand>& train_command() {
  static const OptionTable<TrainCommand> table = [] {
    OptionTable<TrainCommand> t("vorlen train --model DIR --data FILE [options] | --config RUN.toml [options]",
                                "Trains a Hugging Face checkpoint with tensor, pipeline and data parallelism,\n"
                                "reports every step and saves resumable checkpoints.");
    t.include(&TrainCommand::launch, launch_options());
    t.section("run file");
    t.value("config", &TrainCommand::config_file, "RUN.toml",
            "read the settings from a run file: a [section] per group of options below ([layout] for the model "
            "and parallelism ones), its keys the flags' names with '_' for '-' (see --print-config); flags given "
            "as well win")
        .default_text("none");
    t.on("print-config", &TrainCommand::print_config,
         "print the settings as a run file (the file's, then the flags') and exit");
    t.include(&TrainCommand::config, job_config_options());
    return t;
  }();
  return table;
}

// The settings: the run file's, then the flags over them.
TrainCommand parse(const Args& args) {
  const auto& table = train_command();
  TrainCommand c = table.parse(args);
  if (c.config_file.empty()) return c;
  TrainCommand from_file;
  try {
    from_file.config = JobConfig::from_toml_file(c.config_file);
  } catch (const ValueError& e) {
    throw UsageError(e.what());
  }
  return table.parse(args, std::move(from_file));
}

std::vector<train::TokenCache> text_caches(const JobConfig& j) {
  return train::text_data_caches({j.data.data(), j.eval.eval_data()}, j.data.tokenizer(), j.model.cache_dir());
}

void check(const JobConfig& j, int world) {
  as_usage_error([&] { j.validate(); });
  const auto base = load_model_config(j.model.model());
  as_usage_error([&] {
    train::check_text_data({j.data.data(), j.eval.eval_data()}, j.data.tokenizer(), j.data.data_format(),
                           base.vocab_size(), j.model.model());
    j.validate(base, world);
  });
  // Outputs are checked before the run rather than failing after it, and never overwrite
  // an input.
  const std::vector<InputPath> inputs = {
      {"model", j.model.model(), true}, {"data", j.data.data(), false}, {"eval-data", j.eval.eval_data(), false}};
  check_not_input("save", j.checkpoint.save(), inputs);
  check_not_input("json-log", j.logging.json_log(), inputs);
  check_not_input("cache-dir", j.model.cache_dir(), inputs);
  if (!j.checkpoint.save().empty()) check_save_dir(j.checkpoint.save(), j.layout.tp(), j.layout.pp());
  if (!j.logging.json_log().empty()) check_output_path("json-log", j.logging.json_log(), false);
  train::check_resume(j, base);
  check_memory(j.layout, base, world, j.schedule.grad_accum(), true);
}

int run(const TrainCommand& c, const Args& args) {
  StopSignals signals;  // from the start: a request during loading stops at the first step boundary
  install_save_hook();
  warn_layout("train", c.config.layout, load_model_config(c.config.model.model()));
  train::TrainerSetup setup;
  setup.command_line = {"vorlen", "train"};
  setup.command_line.insert(setup.command_line.end(), args.begin(), args.end());
  train::Trainer trainer =
      core::with_operation("setting up the training", [&] { return train::Trainer(c.config, std::move(setup)); });
  signals.forward_to(&trainer);
  install_test_signal(trainer);
  const train::RunResult r = core::with_operation("training", [&] { return trainer.run(); });
  signals.forward_to(nullptr);
  return r.stopped ? 128 + r.stop_reason : 0;
}

}  // namespace

int cmd_train(const Args& args) {
  const auto& table = train_command();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const TrainCommand c = parse(args);
  if (c.print_config) {
    std::cout << c.config.to_toml();
    return 0;
  }
  return run_distributed({"train", table.without(args, launcher_only_options()), c.launch,
                          [&](int world) {
                            check(c.config, world);
                            // The launcher, or a job of one process, tokenizes with every core.
                            if (c.launch.nproc > 0 || world == 1)
                              for (const auto& cache : text_caches(c.config))
                                cache.build([](const std::string& line) { std::cout << line << std::endl; });
                          },
                          [&] { return run(c, args); }});
}

}  // namespace vorlen::tools
