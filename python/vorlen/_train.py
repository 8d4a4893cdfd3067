"""Training from Python: vorlen.Trainer inside a rank, vorlen.train for a whole run."""

import json
import os
import sys
import tempfile
from collections.abc import Mapping

from . import _config, _data
from . import _vorlen


def _is_path(value):
    return isinstance(value, (str, os.PathLike))


def _given_data(sections, section, key, value, name):
    """A path goes into the configuration; anything else is a stream of token chunks."""
    if value is None:
        return None
    table = sections.setdefault(section, {})
    if not isinstance(table, Mapping):
        return None  # the library names the malformed section
    if _is_path(value):
        table[key] = os.fspath(value)
        return None
    if table.get(key):
        raise ValueError(f"[{section}] {key} is {table[key]!r} and {name} is given as well: give one of them")
    return _data.TokenStream(value, name)


class Trainer(_vorlen._Trainer):
    """The library's trainer inside one rank of a job (a single process, or a rank under torchrun,
    Slurm or mpirun: the same script joins the job the environment describes).

        trainer = vorlen.Trainer("run.toml")               # or a dict of the run file's sections
        for _ in range(100):
            f = trainer.step()                              # f.loss, f.grad_norm, f.lr, f.tokens_per_s
        trainer.evaluate()
        trainer.save()

    config: a run file's path or a dict of its sections. data / eval_data: a token file's path
    (as the run file's `data` / `eval_data`), or an iterable of token-id arrays (NumPy arrays,
    torch tensors, lists, bytes), cut into samples of seq_len + 1 tokens as a file would be.
    log: called with each line for the person running it (on rank 0); None is quiet.
    threads: intra-op threads of this process when it joins the job (0: OMP_NUM_THREADS, else
    its share of the cores). Every call that trains, evaluates or saves is collective.
    """

    def __init__(self, config, data=None, eval_data=None, *, log=print, threads=None):
        sections, launch, source = _config.load(config)
        stream = _given_data(sections, "data", "data", data, "data")
        eval_stream = _given_data(sections, "eval", "eval_data", eval_data, "eval_data")
        if threads is None:
            threads = launch.get("threads") or 0
        if log is print:
            log = _print_line
        super().__init__(sections, source, stream, eval_stream, log, threads, ["python3"] + sys.argv)

    @property
    def config(self):
        """The run's settings, every one of them, as a dict of the run file's sections."""
        import tomllib
        return tomllib.loads(self.config_toml)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.finish()
        return False


def _print_line(line):
    print(line, flush=True)


def train(config, *, data=None, eval_data=None, nproc=None, threads=None, log=print,
          on_step=None, on_eval=None, on_save=None):
    """Runs a training job as `vorlen train --config` does and returns its RunResult.

    config: a run file's path or a dict of its sections, with an optional [launch] section
    (nproc, threads). With nproc (here or in [launch]) it starts that many local worker
    processes, as the command's --nproc does, each running the configuration, and waits for
    them; their output comes prefixed with [rank R]. Without it this process runs the job: alone,
    or as one rank of a job torchrun, srun or mpirun started (every rank runs the same script).
    data, eval_data, log and the callbacks are Trainer's; a launched job reads its data from
    files named in the configuration.
    """
    sections, launch, source = _config.load(config)
    if nproc is None:
        nproc = launch.get("nproc")
    if threads is None:
        threads = launch.get("threads") or 0
    if nproc:
        for name, value in (("data", data), ("eval_data", eval_data), ("on_step", on_step),
                            ("on_eval", on_eval), ("on_save", on_save)):
            if value is not None and not (name.endswith("data") and _is_path(value)):
                raise ValueError(f"{name} lives in this process, but with nproc {nproc} the ranks are "
                                 "processes of their own: name the data files in the configuration, "
                                 "read the figures from the result (or `json_log`), or run this script "
                                 "under torchrun to call back into it")
        _given_data(sections, "data", "data", data, "data")
        _given_data(sections, "eval", "eval_data", eval_data, "eval_data")
        return _launch(sections, source, nproc, threads)
    with Trainer(sections, data, eval_data, log=log, threads=threads) as trainer:
        for callback, add in ((on_step, trainer.on_step), (on_eval, trainer.on_eval), (on_save, trainer.on_save)):
            if callback is not None:
                add(callback)
        return trainer.run()


# Python's exception types by name, for an error a launched rank reports.
_ERRORS = {cls.__name__: cls for cls in (ValueError, TypeError, KeyError, IndexError, FileNotFoundError,
                                          PermissionError, OSError, RuntimeError, MemoryError,
                                          AttributeError, ImportError, AssertionError)}
_ERRORS.update(FormatError=_vorlen.FormatError, CommError=_vorlen.CommError,
               NonFiniteStep=_vorlen.NonFiniteStep)


def _launch(sections, source, nproc, threads):
    """Checks the job as the command does, then runs it on nproc local workers."""
    _vorlen._check_job(sections, source, nproc)
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory(prefix="vorlen-train-") as tmp:  # private: mode 0700
        run_file = os.path.join(tmp, "run.toml")
        with open(run_file, "w") as f:
            f.write(_vorlen._config_to_toml(sections, source))
        result_file = os.path.join(tmp, "result.json")
        path = os.environ.get("PYTHONPATH")
        env = ["PYTHONPATH=" + package_parent + (os.pathsep + path if path else "")]
        argv = [sys.executable, "-m", "vorlen._worker", run_file, result_file, str(threads)]
        code, outcome, failed_rank = _vorlen._launch(nproc, argv, env)
        if code != 0:
            raise _worker_error(tmp, failed_rank, outcome)
        with open(result_file) as f:
            result = json.load(f)
    return _vorlen.RunResult(stopped=result["stopped"], stop_reason=result["stop_reason"], step=result["step"],
                             steps=[_vorlen.StepFigures(**f) for f in result["steps"]],
                             evals=[_vorlen.EvalFigures(**f) for f in result["evals"]],
                             saves=[_vorlen.SaveFigures(**f) for f in result["saves"]])


def _worker_error(tmp, rank, outcome):
    """The exception of the rank that failed first, as it raised it, when it could say; else a
    RuntimeError naming how the workers ended."""
    error = None
    if rank is not None:
        try:
            with open(os.path.join(tmp, f"error-{rank}.json")) as f:
                report = json.load(f)
            error = _ERRORS.get(report["type"], RuntimeError)(report["message"])
        except (OSError, ValueError, KeyError, TypeError):
            error = None
    if error is None:
        return RuntimeError(f"training failed: {outcome}")
    error.add_note(f"(on rank {rank} of the job vorlen.train launched: {outcome})")
    return error
