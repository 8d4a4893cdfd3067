// Training from Python: the library's Trainer inside a rank (vorlen.Trainer derives from the
// _Trainer here), its figures, the run file's settings as sections, and the library launcher
// for vorlen.train(config) with nproc. Long calls run without the GIL; the trainer takes it
// back only to call Python: the data source's next chunk, callbacks, log lines, and a check
// for signals after each step of run().
#include <torch/csrc/utils/pybind.h>

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/launcher.h"
#include "vorlen/core/memory.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/train/token_cache.h"
#include "vorlen/train/token_stream.h"
#include "vorlen/train/trainer.h"

namespace vorlen::python {

using nlohmann::json;
using train::EvalFigures;
using train::JobConfig;
using train::SaveFigures;
using train::StepFigures;

namespace {

// A run's figures, for RunResult.
struct RunResult {
  // The run_ list that Trainer keeps fills only the three vectors; these scalars are set in run(),
  // on the copy it returns.
  bool stopped = false;
  int stop_reason = 0;
  // Counts the whole run, not this call: a run resumed at step 100 that takes 20 more ends with
  // step 120 and 20 entries in `steps`.
  int64_t step = 0;
  std::vector<StepFigures> steps;
  std::vector<EvalFigures> evals;
  std::vector<SaveFigures> saves;
};

// A Python exception raised while C++ held no GIL (a signal handler's, seen between steps),
// kept until the call returns to Python.
struct PendingError {
  // Optional because error_already_set has no empty state: constructing one fetches the current
  // Python error.
  std::optional<py::error_already_set> error;
  // Goes on rising after the first exception is kept, so launch() can tell a second Ctrl-C from
  // the first. rethrow() does not reset it.
  int count = 0;  // how many were raised
  // Runs the interpreter's signal handlers (the GIL held); returns the signal a raised
  // exception stands for (SIGINT: KeyboardInterrupt, the only one Python raises by default),
  // else 0. The first exception is kept.
  int check_signals() {
    // Non-zero means a handler raised and the Python error indicator is set. CPython runs handlers
    // only on the main thread; on another thread this call returns 0.
    if (PyErr_CheckSignals() == 0) return 0;
    // The constructor takes the error out of the interpreter and clears the indicator, so later
    // Python calls do not start with an error pending.
    py::error_already_set e;
    ++count;
    if (!error) error = std::move(e);
    // The value does not depend on the exception's type: a Python handler installed for another
    // signal that raises is also reported as SIGINT.
    return SIGINT;
  }
  // Needs the GIL; both callers reach it after their GIL-free block has closed. Does nothing when
  // no exception was kept.
  void rethrow() {
    if (error) {
      // Moved out and cleared before the throw, so one exception is raised once and a later run()
      // on the same trainer does not raise it again.
      py::error_already_set e = std::move(*error);
      error.reset();
      throw e;
    }
  }
};

// Samples from a Python token stream (vorlen._data.TokenStream): next_chunk() gives a tensor
// or None, restart() starts it over when `restartable`.
std::shared_ptr<train::DataSource> stream_source(py::object stream, int64_t seq_len, int64_t vocab_size) {
  // The Python object is released with the GIL held, whatever drops the source.
  std::shared_ptr<py::object> obj(new py::object(std::move(stream)), [](py::object* o) {
    // Deleting a py::object lowers a Python reference count, which needs the GIL. The last copy of
    // obj may go while the GIL is released, as in ~Trainer.
    py::gil_scoped_acquire gil;
    delete o;
  });
  // The lambdas share one reference through obj, so copying the std::function never touches a
  // Python reference count. None from next_chunk() becomes an undefined tensor.
  auto next = [obj]() -> at::Tensor {
    // Declared before chunk, so chunk is destroyed while the GIL is still held.
    py::gil_scoped_acquire gil;
    py::object chunk = obj->attr("next_chunk")();
    return chunk.is_none() ? at::Tensor() : chunk.cast<at::Tensor>();
  };
  // Stays empty for a stream that is not restartable, and is passed on that way; the source sees
  // an empty std::function instead of one that fails when called.
  std::function<void()> restart;
  // This attribute and `name` below are read directly, without taking the GIL, so stream_source
  // must be called with it held.
  if (obj->attr("restartable").cast<bool>())
    restart = [obj] {
      py::gil_scoped_acquire gil;
      obj->attr("restart")();
    };
  return std::make_shared<train::TokenStreamSource>(next, seq_len, vocab_size, obj->attr("name").cast<std::string>(),
                                                    restart);
}

// A Python callable called with the GIL, its value dropped.
template <class T>
std::function<void(const T&)> python_callback(py::object f) {
  // The same GIL-taking deleter as in stream_source, since the callback is owned by the C++
  // trainer and can be dropped where no GIL is held.
  auto fn = std::shared_ptr<py::object>(new py::object(std::move(f)), [](py::object* o) {
    py::gil_scoped_acquire gil;
    delete o;
  });
  // The value is converted for Python by copy, so a callback may keep the figures it gets after
  // the call returns. An exception in the callable leaves as py::error_already_set through the C++
  // caller.
  return [fn](const T& value) {
    py::gil_scoped_acquire gil;
    (*fn)(value);
  };
}

// Wraps the library trainer for Python. Each long call releases the GIL first, and whatever then
// needs Python takes it back itself. The callbacks registered in the constructor capture `this`;
// the object can be neither copied nor moved, so that pointer holds for its whole life.
class Trainer {
 public:
  // The settings are parsed first, because the lease takes tp and pp from them. Everything that
  // handles the Python arguments (the None tests, the stream and callback wrappers) comes before
  // the GIL is released; the rest of the body runs without it.
  Trainer(const json& sections, const std::string& source, py::object data, py::object eval_data, py::object log,
          int threads, std::vector<std::string> command_line)
      : config_(JobConfig::from_sections(sections, source)),
        lease_(config_.layout.tp(), config_.layout.pp(), "a Trainer") {
    train::TrainerSetup setup;
    setup.command_line = std::move(command_line);
    // With log None, `say` is still a callable function that does nothing, so it never has to be
    // tested for being empty.
    setup.say = log.is_none() ? std::function<void(const std::string&)>([](const std::string&) {})
                              : python_callback<std::string>(log);
    // The model's config is loaded here only when a Python stream is given, as only then are its
    // vocabulary size and the sequence length needed to wrap one.
    if (!data.is_none() || !eval_data.is_none()) {
      // The vocabulary the ids are checked against: the model's.
      const int64_t vocab = model::llama::load_model_config(config_.model.model()).vocab_size();
      const int64_t S = config_.layout.seq_len();
      if (!data.is_none()) setup.train_data = stream_source(data, S, vocab);
      if (!eval_data.is_none()) setup.eval_data = stream_source(eval_data, S, vocab);
    }
    // No Python object may be touched below this line without taking the GIL again, as the step
    // callback does.
    py::gil_scoped_release release;
    ensure_joined(threads);
    core::retain_freed_memory();
    trainer_ = std::make_unique<train::Trainer>(config_, std::move(setup));
    trainer_->on_step([this](const StepFigures& f) {
      // Recorded before the signal check, so the step during which Ctrl-C arrived is still among
      // the figures. No GIL is needed: these are plain C++ values.
      run_.steps.push_back(f);
      // Only run() turns this on. After a single step() control goes back to the interpreter,
      // which runs its own signal handlers there.
      if (!checking_signals_) return;
      py::gil_scoped_acquire gil;
      // The exception is not thrown through the training loop: it stays in pending_ while the loop
      // is asked to stop, and run() raises it afterwards.
      if (const int sig = pending_.check_signals()) trainer_->request_stop(sig);
    });
    trainer_->on_eval([this](const EvalFigures& f) { run_.evals.push_back(f); });
    trainer_->on_save([this](const SaveFigures& f) { run_.saves.push_back(f); });
  }

  ~Trainer() {
    py::gil_scoped_release release;  // teardown waits for background saves
    // Reset in the body, while the GIL is released and all other members are alive. Left to member
    // destruction, it would run after the guard had taken the GIL back and after run_ and
    // pending_, which the callbacks use, were gone.
    trainer_.reset();
  }

  StepFigures step() {
    py::gil_scoped_release release;
    return trainer_->train_step();
  }

  // An empty optional reaches Python as None.
  std::optional<EvalFigures> evaluate() {
    py::gil_scoped_release release;
    return trainer_->evaluate();
  }

  void save() {
    py::gil_scoped_release release;
    trainer_->save();
  }

  void finish() {
    py::gil_scoped_release release;
    trainer_->finish();
  }

  // run(), with the interpreter's signal handlers run after each step: an exception one
  // raises (KeyboardInterrupt on Ctrl-C) asks the run to stop, which saves (with `save`) and
  // returns; then the exception is raised.
  RunResult run() {
    // run_ keeps growing over the trainer's life, so the sizes at entry mark where this run's
    // figures begin. With 5 step figures held and 3 more added by this run, steps is 5 and the
    // result gets entries 5 to 7.
    const size_t steps = run_.steps.size(), evals = run_.evals.size(), saves = run_.saves.size();
    train::RunResult r;
    {
      // The block ends before pending_.rethrow(), which needs the GIL back.
      py::gil_scoped_release release;
      checking_signals_ = true;
      try {
        r = trainer_->run();
      } catch (...) {
        // Cleared on failure too; otherwise a later step() would check signals and store an
        // exception that step() never raises.
        checking_signals_ = false;
        throw;
      }
      checking_signals_ = false;
    }
    // When this throws, the caller gets no RunResult, but the figures stay in run_ and the next
    // run() starts its own slice after them.
    pending_.rethrow();
    RunResult out;
    out.stopped = r.stopped;
    out.stop_reason = r.stop_reason;
    out.step = r.step;
    out.steps.assign(run_.steps.begin() + steps, run_.steps.end());
    out.evals.assign(run_.evals.begin() + evals, run_.evals.end());
    out.saves.assign(run_.saves.begin() + saves, run_.saves.end());
    return out;
  }

  train::Trainer& trainer() { return *trainer_; }
  const JobConfig& config() const { return config_; }

 private:
  // Must be declared before lease_, whose initialiser reads it.
  JobConfig config_;
  // Held as long as the object; being declared before trainer_, it also outlives the library
  // trainer.
  LayoutLease lease_;
  std::unique_ptr<train::Trainer> trainer_;
  // Appended to by the three callbacks and never cleared, so it takes memory in proportion to the
  // steps done.
  RunResult run_;  // every figure this trainer reported
  bool checking_signals_ = false;
  PendingError pending_;
};

// The library launcher with Python's signals: Ctrl-C (KeyboardInterrupt) is a stop request
// the workers get as SIGINT, a second one kills them; the exception is raised once every
// worker has ended.
py::tuple launch(int nproc, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  core::LaunchSettings s;
  s.nproc = nproc;
  core::JobPlan plan = core::plan_job(s);
  core::WorkerProgram program;
  // The program is the first argument, which also stays in argv as the worker's argv[0]. An empty
  // argv gives an empty path.
  program.path = argv.empty() ? std::string() : argv[0];
  program.argv = argv;
  program.env = env;
  PendingError pending;
  int first = 0;
  core::StopRequests stops;
  // Called by the launcher while this thread has released the GIL. Before any Ctrl-C it returns 0;
  // after the first it returns SIGINT on every call, with count 1; a second leaves the signal as
  // it is and raises count to 2.
  stops.signal = [&] {
    py::gil_scoped_acquire gil;
    if (const int sig = pending.check_signals(); sig && !first) first = sig;
    return first;
  };
  stops.count = [&] { return pending.count; };
  core::LaunchOutcome o;
  {
    py::gil_scoped_release release;
    o = core::launch_workers(plan, program, stops);
  }
  // Comes before the result is built: after a Ctrl-C the caller gets the exception and the outcome
  // is dropped.
  pending.rethrow();
  // The tuple is (exit code, description, failed rank). The test is for a rank being present, so a
  // failure of rank 0 gives 0, not None.
  return py::make_tuple(o.exit_code(), o.describe(), o.failed_rank ? py::cast(*o.failed_rank) : py::none());
}

// The checks `vorlen train` makes before it starts any rank (the library's: settings, model,
// text data, resume), then text data tokenized with every core here.
void check_job(const json& sections, const std::string& source, int world) {
  // Runs without the GIL, released by the call guard on its binding, so only the log callback
  // below may touch Python. A check that fails does so by throwing.
  const JobConfig c = JobConfig::from_sections(sections, source);
  c.validate();
  const auto base = model::llama::load_model_config(c.model.model());
  train::check_text_data({c.data.data(), c.eval.eval_data()}, c.data.tokenizer(), c.data.data_format(),
                         base.vocab_size(), c.model.model(), train::corpus_options(c.data));
  // The second validation needs the loaded model config and the number of ranks; the first, on the
  // settings alone, runs before any model file is read.
  c.validate(base, world);
  train::check_resume(c, base);
  // Reached only when no check above threw, so a job with bad settings does not spend time on
  // tokenizing first.
  for (const auto& cache : train::text_data_caches({c.data.data(), c.eval.eval_data()}, c.data.tokenizer(),
                                                   c.model.cache_dir(), train::corpus_options(c.data)))
    cache.build([](const std::string& line) {
      py::gil_scoped_acquire gil;
      py::print(line);
    });
}

// Goes through the bound to_dict, so a field added there shows up in the repr too. A default
// EvalFigures prints as EvalFigures({'step': 0, 'loss': 0.0, 'ppl': 0.0}). T must be a registered
// class with to_dict, and the GIL must be held.
template <class T>
std::string figures_repr(const char* name, const T& f) {
  return str_cat(name, "(", py::str(py::cast(f).attr("to_dict")()).cast<std::string>(), ")");
}

}  // namespace

// The figure classes are registered before RunResult and _Trainer, which use them, so that the
// signatures pybind11 writes into the docstrings show their Python names.
void bind_train(py::module_& m) {
  py::class_<StepFigures>(m, "StepFigures", "One optimiser step, the same on every rank.")
      .def(py::init([](int64_t step, double loss, double grad_norm, double lr, int64_t tokens, double tokens_per_s,
                       double seconds, double elapsed_s) {
             // Filled by position, so the order must follow the struct's fields: two swapped
             // doubles, such as loss and lr, would still compile.
             return StepFigures{step, loss, grad_norm, lr, tokens, tokens_per_s, seconds, elapsed_s};
           }),
           py::arg("step") = 0, py::arg("loss") = 0.0, py::arg("grad_norm") = 0.0, py::arg("lr") = 0.0,
           py::arg("tokens") = 0, py::arg("tokens_per_s") = 0.0, py::arg("seconds") = 0.0, py::arg("elapsed_s") = 0.0)
      .def_readonly("step", &StepFigures::step, "steps of the run done with this one (1-based)")
      .def_readonly("loss", &StepFigures::loss, "mean over the step's tokens and replicas")
      .def_readonly("grad_norm", &StepFigures::grad_norm, "global L2 norm before clipping")
      .def_readonly("lr", &StepFigures::lr, "the learning rate the step used")
      .def_readonly("tokens", &StepFigures::tokens, "B x M x dp x S")
      .def_readonly("tokens_per_s", &StepFigures::tokens_per_s)
      .def_readonly("seconds", &StepFigures::seconds, "this step")
      .def_readonly("elapsed_s", &StepFigures::elapsed_s, "since the trainer's first step")
      .def("to_dict",
           [](const StepFigures& f) {
             // The keys are the constructor's argument names, so StepFigures(**f.to_dict()) builds
             // an equal object. Keep the two lists in step when adding a field.
             return py::dict(py::arg("step") = f.step, py::arg("loss") = f.loss, py::arg("grad_norm") = f.grad_norm,
                             py::arg("lr") = f.lr, py::arg("tokens") = f.tokens,
                             py::arg("tokens_per_s") = f.tokens_per_s, py::arg("seconds") = f.seconds,
                             py::arg("elapsed_s") = f.elapsed_s);
           })
      .def("__repr__", [](const StepFigures& f) { return figures_repr("StepFigures", f); });

  py::class_<EvalFigures>(m, "EvalFigures", "One evaluation on the held-out data.")
      .def(py::init([](int64_t step, double loss, double ppl) {
             return EvalFigures{step, loss, ppl};
           }),
           py::arg("step") = 0, py::arg("loss") = 0.0, py::arg("ppl") = 0.0)
      .def_readonly("step", &EvalFigures::step)
      .def_readonly("loss", &EvalFigures::loss, "mean over eval_batches batches")
      .def_readonly("ppl", &EvalFigures::ppl)
      .def("to_dict",
           [](const EvalFigures& f) {
             return py::dict(py::arg("step") = f.step, py::arg("loss") = f.loss, py::arg("ppl") = f.ppl);
           })
      .def("__repr__", [](const EvalFigures& f) { return figures_repr("EvalFigures", f); });

  py::class_<SaveFigures>(m, "SaveFigures", "A checkpoint that became complete (RUN/latest names it).")
      .def(py::init([](int64_t step, std::string dir, size_t files, uint64_t bytes, double seconds) {
             return SaveFigures{step, std::move(dir), files, bytes, seconds};
           }),
           py::arg("step") = 0, py::arg("dir") = "", py::arg("files") = 0, py::arg("bytes") = 0,
           py::arg("seconds") = 0.0)
      .def_readonly("step", &SaveFigures::step)
      .def_readonly("dir", &SaveFigures::dir)
      .def_readonly("files", &SaveFigures::files)
      .def_readonly("bytes", &SaveFigures::bytes)
      .def_readonly("seconds", &SaveFigures::seconds)
      .def("to_dict",
           [](const SaveFigures& f) {
             return py::dict(py::arg("step") = f.step, py::arg("dir") = f.dir, py::arg("files") = f.files,
                             py::arg("bytes") = f.bytes, py::arg("seconds") = f.seconds);
           })
      .def("__repr__", [](const SaveFigures& f) { return figures_repr("SaveFigures", f); });

  py::class_<RunResult>(m, "RunResult", "How a run ended, with the figures of its steps, evaluations and saves.")
      .def(py::init([](bool stopped, int stop_reason, int64_t step, std::vector<StepFigures> steps,
                       std::vector<EvalFigures> evals, std::vector<SaveFigures> saves) {
             return RunResult{stopped, stop_reason, step, std::move(steps), std::move(evals), std::move(saves)};
           }),
           py::arg("stopped") = false, py::arg("stop_reason") = 0, py::arg("step") = 0,
           py::arg("steps") = std::vector<StepFigures>{}, py::arg("evals") = std::vector<EvalFigures>{},
           py::arg("saves") = std::vector<SaveFigures>{})
      .def_readonly("stopped", &RunResult::stopped, "a stop request ended it before `steps`")
      .def_readonly("stop_reason", &RunResult::stop_reason, "the signal (or reason) of the stop request")
      .def_readonly("step", &RunResult::step, "steps of the run done")
      .def_readonly("steps", &RunResult::steps, "the figures of each step this run took")
      .def_readonly("evals", &RunResult::evals)
      .def_readonly("saves", &RunResult::saves)
      .def_property_readonly("losses",
                             [](const RunResult& r) {
                               // Built from `steps` on each access; empty when the run took no
                               // step.
                               std::vector<double> out;
                               for (const auto& f : r.steps) out.push_back(f.loss);
                               return out;
                             })
      .def("__repr__", [](const RunResult& r) {
        // The lists are shown as counts, since a long run has too many figures to print:
        // RunResult(stopped=False, stop_reason=0, step=120, 20 steps, 1 evaluations, 0 saves).
        return str_cat("RunResult(stopped=", r.stopped ? "True" : "False", ", stop_reason=", r.stop_reason,
                       ", step=", r.step, ", ", r.steps.size(), " steps, ", r.evals.size(), " evaluations, ",
                       r.saves.size(), " saves)");
      });

  py::class_<Trainer>(m, "_Trainer")
      .def(py::init<const json&, const std::string&, py::object, py::object, py::object, int,
                    std::vector<std::string>>(),
           py::arg("sections"), py::arg("source"), py::arg("data"), py::arg("eval_data"), py::arg("log"),
           py::arg("threads"), py::arg("command_line"))
      .def("step", &Trainer::step,
           "One optimiser step on the next samples: its StepFigures (loss, grad_norm, lr, tokens_per_s, ...). "
           "Collective: every rank calls it.")
      .def("evaluate", &Trainer::evaluate,
           "The loss on the held-out data at this step (EvalFigures), None when the run has none. Collective.")
      .def("save", &Trainer::save,
           "Saves a training checkpoint of this step to the run's `save` directory (RUN/step-NNNNNNNN). Collective.")
      .def("finish", &Trainer::finish, "Commits a save still in the background and closes the log (run() does).")
      .def("run", &Trainer::run,
           "Steps to `steps`, evaluating every `eval_every` and saving every `save_every` steps, then evaluates and "
           "saves at the end. Ctrl-C (or a stop request) stops at the next step boundary, saving a checkpoint. "
           "Returns a RunResult.")
      .def(
          "request_stop", [](Trainer& t, int reason) { t.trainer().request_stop(reason); }, py::arg("reason") = 1,
          "Asks the run to stop at the next step boundary (safe from a signal handler); the ranks agree on it.")
      .def(
          "on_step", [](Trainer& t, py::object f) { t.trainer().on_step(python_callback<StepFigures>(std::move(f))); },
          py::arg("callback"), "Calls callback(StepFigures) after each step, on every rank.")
      .def(
          "on_eval", [](Trainer& t, py::object f) { t.trainer().on_eval(python_callback<EvalFigures>(std::move(f))); },
          py::arg("callback"), "Calls callback(EvalFigures) after each evaluation, on every rank.")
      .def(
          "on_save", [](Trainer& t, py::object f) { t.trainer().on_save(python_callback<SaveFigures>(std::move(f))); },
          py::arg("callback"), "Calls callback(SaveFigures) when a checkpoint is complete, on every rank.")
      .def_property_readonly(
          "global_step", [](Trainer& t) { return t.trainer().step(); },
          "Steps of the run done (a resumed run starts at its checkpoint's step).")
      .def_property_readonly(
          "finished", [](Trainer& t) { return t.trainer().finished(); }, "global_step has reached `steps`.")
      .def_property_readonly(
          "stopping", [](Trainer& t) { return t.trainer().stopping(); },
          "Some rank asked to stop, as agreed at the last step boundary.")
      .def_property_readonly(
          "config_toml", [](Trainer& t) { return t.config().to_toml(); }, "The run's settings as a run file.")
      .def(
          "named_parameters",
          [](Trainer& t) {
            std::vector<std::pair<std::string, at::Tensor>> out;
            // Copying an at::Tensor copies a handle, not the data, so an in-place change made from
            // Python changes the weights being trained.
            for (const auto& item : t.trainer().model().named_parameters()) out.emplace_back(item.key(), item.value());
            return out;
          },
          "This rank's parameters of the model being trained (its stage and tensor-parallel shard, under the "
          "pipeline model's names): the trainer's own tensors.");

  m.def(
      "_config_to_toml",
      [](const json& sections, const std::string& source) {
        // Only parses and writes back the settings: no validate() call, no lease and no trainer.
        return JobConfig::from_sections(sections, source).to_toml();
      },
      py::arg("sections"), py::arg("source"));
  // The guard releases the GIL after the arguments have been converted from Python, so reading
  // `sections` inside is plain C++ work.
  m.def("_check_job", &check_job, py::arg("sections"), py::arg("source"), py::arg("world_size"),
        py::call_guard<py::gil_scoped_release>());
  // Has no call guard, unlike _check_job: launch() needs the GIL to raise the kept exception and
  // build its tuple, and releases it itself around the wait.
  m.def("_launch", &launch, py::arg("nproc"), py::arg("argv"), py::arg("env"));
}

}  // namespace vorlen::python
