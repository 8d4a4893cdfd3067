// vorlen train: the command around the library's Trainer (vorlen/train/trainer.h). Its options
// are the settings of a JobConfig (vorlen/train/config.h), given as flags, in a run file
// (--config FILE; flags win), or both; --print-config shows the result as a run file. The
// settings are checked before any rank starts; every rank then sets up a Trainer and runs it,
// with the command's stop signals and test hooks around it, the machine's measured peak for
// the log's MFU, and (--plot-every) the run's plot redrawn on rank 0.
#include <ATen/Parallel.h>
#include <signal.h>
#include <torch/torch.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "tools/commands.h"
#include "tools/exit_status.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "tools/peak_flops.h"
#include "tools/stop_signals.h"
#include "tools/test_hooks.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/torch_error.h"
#include "vorlen/train/plot.h"
#include "vorlen/train/sampler.h"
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
    t.include(&JobConfig::sample, settings_options<train::SampleConfig>("[sample]"));
    t.include(&JobConfig::lora, settings_options<train::LoraSection>("[lora]"));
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

// The settings: a resumed run's schedule, then the run file's, then the flags over them.
TrainCommand parse(const Args& args) {
  const auto& table = train_command();
  TrainCommand c = table.parse(args);
  if (c.config_file.empty() && c.config.checkpoint.resume().empty()) return c;
  TrainCommand base;
  try {
    if (!c.config_file.empty()) base.config = JobConfig::from_toml_file(c.config_file);
    const std::string resume = c.config.checkpoint.resume();  // the flags' or else the file's
    train::adopt_schedule(&base.config, resume.empty() ? base.config.checkpoint.resume() : resume);
    if (!c.config_file.empty())  // the file's settings win over the run's
      base.config = JobConfig::from_toml_file(c.config_file, base.config);
  } catch (const ValueError& e) {
    throw UsageError(e.what());
  }
  return table.parse(args, std::move(base));
}

std::vector<train::TokenCache> text_caches(const JobConfig& j) {
  return train::text_data_caches({j.data.data(), j.eval.eval_data()}, j.data.tokenizer(), j.model.cache_dir(),
                                 train::corpus_options(j.data));
}

// Where --plot-every draws the run: RUN/plot.html with --save, else beside the log.
std::string plot_path(const JobConfig& j) {
  return j.checkpoint.save().empty() ? train::default_plot_path(j.logging.json_log(), false)
                                     : train::default_plot_path(j.checkpoint.save(), true);
}

void check(const JobConfig& j, int world) {
  as_usage_error([&] { j.validate(); });
  model::llama::LlamaConfig base;
  as_usage_error([&] { base = load_model_config(j.model.model()); });
  check_input_path("data", j.data.data(), false);
  check_input_path("eval-data", j.eval.eval_data(), false);
  check_input_path("tokenizer", j.data.tokenizer(), std::filesystem::is_directory(j.data.tokenizer()));
  validate_job(j.layout, base, world, j.schedule.grad_accum());
  as_usage_error([&] {
    train::check_text_data({j.data.data(), j.eval.eval_data()}, j.data.tokenizer(), j.data.data_format(),
                           base.vocab_size(), j.model.model(), train::corpus_options(j.data));
    j.validate(base, world);
    train::check_sampling(j, base);
  });
  // Outputs are checked before the run rather than failing after it, and never overwrite
  // an input.
  const std::vector<InputPath> inputs = {{"model", j.model.model(), true},
                                         {"data", j.data.data(), false},
                                         {"eval-data", j.eval.eval_data(), false},
                                         {"lora", j.lora.lora(), true}};
  check_not_input("save", j.checkpoint.save(), inputs);
  check_not_input("json-log", j.logging.json_log(), inputs);
  check_not_input("cache-dir", j.model.cache_dir(), inputs);
  if (!j.checkpoint.save().empty()) check_save_dir(j.checkpoint.save(), j.layout.tp(), j.layout.pp());
  if (!j.logging.json_log().empty()) check_output_path("json-log", j.logging.json_log(), false);
  if (j.logging.plot_every() > 0) {
    check_not_input("plot-every", plot_path(j), inputs);
    if (j.checkpoint.save().empty()) check_output_path("plot-every", plot_path(j), false);
  }
  train::check_resume(j, base);
  check_memory(j.layout, base, world, j.schedule.grad_accum(), true, j.lora.enabled());
}

// The job's peak FLOP/s: each rank's cores measured at once (busy neighbours included), times
// its threads, summed over the ranks. Collective.
double job_peak_flops() {
  at::Tensor t = at::full({1}, measure_core_peak().gflops * 1e9 * at::get_num_threads(), at::kDouble);
  core::parallel_state::get_world_group()->all_reduce(t);
  return t.item<double>();
}

// "SIGTERM (signal 15)"
std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? str_cat("SIG", abbrev, " (signal ", sig, ")") : str_cat("signal ", sig);
}

// --plot-every: the run's plot redrawn every N steps on global rank 0, and once at the end. A
// plot that cannot be drawn is said once and does not stop the run.
class RunPlot {
 public:
  RunPlot(const JobConfig& j, train::Trainer& trainer) {
    if (j.logging.plot_every() <= 0 || core::parallel_state::get_rank() != 0) return;
    const std::string name = j.checkpoint.save().empty() ? j.logging.json_log() : j.checkpoint.save();
    plot_.emplace(j.logging.json_log(), plot_path(j), name);
    const int64_t every = j.logging.plot_every();
    trainer.on_step([this, every](const train::StepFigures& f) {
      if (f.step % every == 0) refresh();
    });
  }
  void refresh() {
    if (!plot_ || failed_) return;
    try {
      // The run directory appears with the first checkpoint; the plot may come first.
      std::filesystem::create_directories(std::filesystem::path(plot_->path()).parent_path());
      plot_->refresh();
    } catch (const std::exception& e) {
      failed_ = true;
      std::cerr << "vorlen train: warning: the plot is no longer redrawn: " << e.what() << std::endl;
    }
  }

 private:
  std::optional<train::PlotRefresher> plot_;
  bool failed_ = false;
};

int run(const TrainCommand& c, const Args& args) {
  StopSignals signals;  // from the start: a request during loading stops at the first step boundary
  install_save_hook();
  warn_layout("train", c.config.layout, load_model_config(c.config.model.model()));
  train::TrainerSetup setup;
  setup.command_line = {"vorlen", "train"};
  setup.command_line.insert(setup.command_line.end(), args.begin(), args.end());
  if (!c.config.logging.json_log().empty()) setup.peak_flops = job_peak_flops();
  setup.describe_stop = signal_name;
  train::Trainer trainer =
      core::with_operation("setting up the training", [&] { return train::Trainer(c.config, std::move(setup)); });
  signals.forward_to(&trainer);
  install_test_signal(trainer);
  RunPlot plot(c.config, trainer);
  train::RunResult r;
  try {
    r = core::with_operation("training", [&] { return trainer.run(); });
  } catch (...) {
    signals.forward_to(nullptr);
    plot.refresh();  // the failure's final record, drawn
    throw;
  }
  signals.forward_to(nullptr);
  plot.refresh();
  return r.stopped ? exit_status_for_signal(r.stop_reason) : kExitOk;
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
