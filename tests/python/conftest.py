"""Fixtures of the Python package's tests: the `vorlen` command of the same build (VORLEN_BIN),
fresh tiny models, a text corpus, and helpers that run commands and ranks with deadlines.

Run by CTest (one entry per file) with the build tree's package on PYTHONPATH, or by hand:

    PYTHONPATH=build/python VORLEN_BIN=build/vorlen /usr/bin/python3 -m pytest tests/python
"""

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

# Two intra-op threads everywhere (the models are tiny and the machine is shared); set before
# vorlen joins its job, which reads it.
os.environ.setdefault("OMP_NUM_THREADS", "2")

import vorlen  # noqa: E402

SOURCE_DIR = Path(os.environ.get("VORLEN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
TIMEOUT = 300  # seconds any one command or rank may take


def vorlen_bin():
    path = os.environ.get("VORLEN_BIN") or str(SOURCE_DIR / "build" / "vorlen")
    if not os.path.exists(path):
        pytest.skip(f"no vorlen command at {path} (set VORLEN_BIN)")
    return path


def child_env(extra=None):
    """This environment for a child process: the package importable, two threads, no job of
    ours inherited."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("RANK", "WORLD_SIZE", "LOCAL_RANK", "LOCAL_WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT")}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vorlen.__file__))
    env["OMP_NUM_THREADS"] = "2"
    env.update(extra or {})
    return env


def run(argv, *, env=None, timeout=TIMEOUT, check=True, cwd=None):
    """Runs a command with a deadline; its output (stdout and stderr together) in .output."""
    p = subprocess.run(argv, env=child_env(env), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout, text=True)
    p.output = p.stdout
    if check and p.returncode != 0:
        raise AssertionError(f"{argv} exited with {p.returncode}:\n{p.output}")
    return p


def run_vorlen(*args, **kw):
    return run([vorlen_bin(), *map(str, args)], **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_ranks(script, args, world_size, *, env_family="torchrun", timeout=TIMEOUT):
    """Runs `script` (a Python file) as the ranks of one job, started as an external launcher
    would (each with its rank in the environment), and returns their outputs by rank. Every rank
    must end within `timeout`; any that fails fails the test with every rank's output."""
    port = free_port()
    procs = []
    for rank in range(world_size):
        if env_family == "torchrun":
            env = {"RANK": rank, "WORLD_SIZE": world_size, "LOCAL_RANK": rank, "LOCAL_WORLD_SIZE": world_size}
        else:  # Slurm's srun
            env = {"SLURM_PROCID": rank, "SLURM_NTASKS": world_size, "SLURM_LOCALID": rank,
                   "SLURM_NTASKS_PER_NODE": world_size}
        env.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=port)
        procs.append(subprocess.Popen([sys.executable, str(script), *map(str, args)],
                                      env=child_env({k: str(v) for k, v in env.items()}),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    outputs = []
    try:
        for p in procs:
            outputs.append(p.communicate(timeout=timeout)[0])
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    failed = [r for r, p in enumerate(procs) if p.returncode != 0]
    if failed:
        raise AssertionError(f"ranks {failed} failed:\n" + "\n".join(
            f"--- rank {r} (exit {p.returncode})\n{outputs[r]}" for r, p in enumerate(procs)))
    return outputs


def json_log_steps(path):
    """The per-step records of a run's JSON log."""
    with open(path) as f:
        return [r for r in map(json.loads, f) if "loss" in r and "event" not in r]


@pytest.fixture(scope="session")
def corpus(tmp_path_factory):
    """About 100 KB of text (LibTorch-style C++ from this repository), read as bytes."""
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    text = b"".join(p.read_bytes() for p in sorted((SOURCE_DIR / "vorlen" / "train").glob("*.cpp")))
    path.write_bytes(text[:100_000])
    return path


@pytest.fixture(scope="session")
def tiny(tmp_path_factory):
    """A fresh tiny model (4 layers, hidden 256, byte vocabulary), seed 1."""
    path = tmp_path_factory.mktemp("models") / "tiny"
    vorlen.init_model(str(path), preset="tiny", seed=1)
    return path
