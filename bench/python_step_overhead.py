#!/usr/bin/python3
"""The cost of a training step driven from Python against the command's, same layout, same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_step_overhead.py [--vorlen build/vorlen]
        [--preset tiny] [--nproc 4 --tp 2 --pp 2] [--steps 20] [--rounds 3]

Each round trains the same run three ways, in turn: `vorlen train --nproc N` (the command),
vorlen.train(config) with nproc N (the library launcher starting Python workers that call
Trainer.run), and a script stepping vorlen.Trainer.step() in a Python loop on ranks started as
torchrun would. A step's time is the growth of the trainer's elapsed_s (the JSON log's, and
StepFigures'), so it includes whatever runs between steps (the Python loop); the first two
steps of each run are warm-up and left out. Prints the median step
and 10th-percentile step times of each way over all rounds and their ratios to the command's.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap

import vorlen

STEP_SCRIPT = textwrap.dedent("""
    import json, sys
    import vorlen
    trainer = vorlen.Trainer(json.loads(sys.argv[1]), log=None)
    times = [trainer.step().elapsed_s for _ in range(trainer.config["schedule"]["steps"])]
    if vorlen.get_rank() == 0:
        print("TIMES " + json.dumps(times), flush=True)
    """)


def step_times(elapsed):
    """Each step's time from the trainer's elapsed_s after each step (what the JSON log keeps)."""
    return [b - a for a, b in zip(elapsed, elapsed[1:])]


def step_times_of_log(path):
    with open(path) as f:
        records = [json.loads(line) for line in f]
    return step_times([r["elapsed_s"] for r in records if "loss" in r and "event" not in r])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--vorlen", default="build/vorlen")
    p.add_argument("--preset", default="tiny")
    p.add_argument("--nproc", type=int, default=4)
    p.add_argument("--tp", type=int, default=2)
    p.add_argument("--pp", type=int, default=2)
    p.add_argument("--seq-len", type=int, default=128)
    p.add_argument("--micro-batch", type=int, default=4)
    p.add_argument("--grad-accum", type=int, default=4)
    p.add_argument("--steps", type=int, default=20)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--threads", type=int, default=0, help="intra-op threads per rank (0: the cores' share)")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="vorlen-overhead-")
    try:
        model = os.path.join(work, "model")
        vorlen.init_model(model, preset=args.preset, seed=0)
        corpus = os.path.join(work, "corpus.txt")
        with open(corpus, "wb") as out:
            for root, _, files in sorted(os.walk("/usr/include/torch/csrc/api/include/torch")):
                for name in sorted(files):
                    if name.endswith(".h"):
                        with open(os.path.join(root, name), "rb") as f:
                            out.write(f.read())
        if args.preset != "tiny":
            raise SystemExit("only the byte-level tiny preset reads the corpus as bytes")
        config = {"model": {"model": model}, "data": {"data": corpus},
                  "layout": {"tp": args.tp, "pp": args.pp, "seq_len": args.seq_len, "micro_batch": args.micro_batch},
                  "schedule": {"steps": args.steps, "grad_accum": args.grad_accum, "lr": 3e-3, "warmup": 2}}
        env = dict(os.environ)
        if args.threads:
            env["OMP_NUM_THREADS"] = str(args.threads)
        script = os.path.join(work, "steps.py")
        with open(script, "w") as f:
            f.write(STEP_SCRIPT)
        # Converts the checkpoint for the layout once, outside the timed runs.
        vorlen.train(dict(config, schedule=dict(config["schedule"], steps=1)), nproc=args.nproc, log=None)

        times = {"command": [], "vorlen.train": [], "Trainer.step loop": []}
        for r in range(args.rounds):
            log = os.path.join(work, f"command-{r}.jsonl")
            subprocess.run([args.vorlen, "train", "--nproc", str(args.nproc), "--tp", str(args.tp), "--pp",
                            str(args.pp), "--model", model, "--data", corpus, "--seq-len", str(args.seq_len),
                            "--micro-batch", str(args.micro_batch), "--grad-accum", str(args.grad_accum),
                            "--steps", str(args.steps), "--lr", "3e-3", "--warmup", "2", "--json-log", log],
                           env=env, check=True, stdout=subprocess.DEVNULL)
            times["command"] += step_times_of_log(log)[2:]

            result = vorlen.train(config, nproc=args.nproc, threads=args.threads, log=None)
            times["vorlen.train"] += step_times([f.elapsed_s for f in result.steps])[2:]

            port = free_port()
            procs = []
            for rank in range(args.nproc):
                e = dict(env, RANK=str(rank), WORLD_SIZE=str(args.nproc), LOCAL_RANK=str(rank),
                         LOCAL_WORLD_SIZE=str(args.nproc), MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
                procs.append(subprocess.Popen([sys.executable, script, json.dumps(config)], env=e,
                                              stdout=subprocess.PIPE, text=True))
            outs = [q.communicate(timeout=3600)[0] for q in procs]
            if any(q.returncode for q in procs):
                raise SystemExit("a rank of the Trainer.step loop failed")
            line = next(l for l in outs[0].splitlines() if l.startswith("TIMES "))
            times["Trainer.step loop"] += step_times(json.loads(line[6:]))[2:]
            n = args.steps - 3  # this round's steps of each way
            print(f"round {r + 1}: median step " + ", ".join(
                f"{name} {statistics.median(t[-n:]) * 1000:.2f} ms" for name, t in times.items()), flush=True)

        cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
        print(f"{cpu}; {args.preset}, tp {args.tp} x pp {args.pp} on {args.nproc} processes, seq_len {args.seq_len}, "
              f"micro_batch {args.micro_batch}, grad_accum {args.grad_accum}; {args.rounds} rounds of "
              f"{args.steps} steps (first two of each left out)")
        # On a shared machine the median moves with the others' load; the fastest tenth of the
        # steps is the cost with the least interference.
        def p10(t):
            return statistics.quantiles(t, n=10)[0]

        base, base10 = statistics.median(times["command"]), p10(times["command"])
        for name, t in times.items():
            m, q = statistics.median(t), p10(t)
            print(f"  {name:20s} median step {m * 1000:8.2f} ms ({m / base:.3f} x the command's), "
                  f"10th percentile {q * 1000:8.2f} ms ({q / base10:.3f} x), {len(t)} steps")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
