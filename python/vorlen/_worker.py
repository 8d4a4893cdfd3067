"""One rank of a job vorlen.train started: python3 -m vorlen._worker RUN_FILE RESULT_FILE THREADS.

Joins the job its environment describes, trains the run file's configuration with
vorlen.Trainer, and leaves as a rank of `vorlen train` does: exit status 0, 128 + the signal
that stopped it (after saving a checkpoint), 3 when a peer failed (at once, without teardown),
1 for any other error, whose type and message go to error-RANK.json beside RESULT_FILE for the
launcher to raise.
"""

import json
import os
import signal
import sys


def _write_json(path, value):
    tmp = f"{path}.tmp.{os.getpid()}"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def main(argv):
    from vorlen import _vorlen
    _vorlen.bind_to_launcher()  # first: a worker never outlives its launcher
    import vorlen

    run_file, result_file, threads = argv[1], argv[2], int(argv[3])
    rank = int(os.environ.get("RANK", "0"))
    where = f"vorlen.train (rank {rank})"
    trainer = None
    stop = []

    def on_signal(signum, frame):
        # From the start: a request during loading stops at the first step boundary.
        stop.append(signum)
        if trainer is not None:
            trainer.request_stop(signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        vorlen.init_distributed(threads=threads)
        trainer = vorlen.Trainer(run_file)
        if stop:
            trainer.request_stop(stop[0])
        result = trainer.run()
        if vorlen.get_rank() == 0:
            _write_json(result_file, {"stopped": result.stopped, "stop_reason": result.stop_reason,
                                      "step": result.step, "steps": [f.to_dict() for f in result.steps],
                                      "evals": [f.to_dict() for f in result.evals],
                                      "saves": [f.to_dict() for f in result.saves]})
        trainer = None  # its teardown before the job's
        vorlen.destroy_distributed()
        return 128 + result.stop_reason if result.stopped else 0
    except vorlen.CommError as e:
        # The groups are broken: one line, then out at once (teardown would wait on the peers).
        sys.stdout.flush()
        os.write(2, f"{where}: error: {e}\n".encode("utf-8", "backslashreplace"))
        os._exit(3)
    except Exception as e:
        print(f"{where}: error: {e}", file=sys.stderr, flush=True)
        try:
            _write_json(os.path.join(os.path.dirname(result_file), f"error-{rank}.json"),
                        {"type": type(e).__name__, "message": str(e)})
        except OSError:
            pass
        trainer = None
        vorlen.destroy_distributed()
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
