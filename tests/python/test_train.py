"""Training from Python: vorlen.train and vorlen.Trainer against `vorlen train` on the same run."""

import json
import sys
import textwrap

import numpy as np
import pytest
import torch

import vorlen
from conftest import json_log_steps, run_ranks, run_vorlen

SCHEDULE = {"steps": 10, "grad_accum": 2, "lr": 3e-3, "warmup": 2}


def config(tiny, corpus, **layout):
    return {"model": {"model": str(tiny)}, "data": {"data": str(corpus)},
            "layout": {"seq_len": 32, "micro_batch": 2, **layout}, "schedule": dict(SCHEDULE)}


@pytest.fixture(scope="module")
def command_losses(tiny, corpus, tmp_path_factory):
    """The losses of ten steps of `vorlen train --nproc 4 --tp 2 --pp 2`."""
    log = tmp_path_factory.mktemp("command") / "log.jsonl"
    run_vorlen("train", "--nproc", 4, "--tp", 2, "--pp", 2, "--model", tiny, "--data", corpus, "--seq-len", 32,
               "--micro-batch", 2, "--grad-accum", 2, "--steps", 10, "--lr", 3e-3, "--warmup", 2, "--json-log", log)
    losses = [r["loss"] for r in json_log_steps(log)]
    assert len(losses) == 10
    return losses


def test_train_with_nproc_gives_the_commands_losses(tiny, corpus, command_losses):
    result = vorlen.train({**config(tiny, corpus, tp=2, pp=2), "launch": {"nproc": 4}})
    assert result.step == 10 and not result.stopped
    assert result.losses == command_losses  # bit for bit
    assert all(f.grad_norm > 0 and f.tokens_per_s > 0 for f in result.steps)


TRAINER_SCRIPT = textwrap.dedent("""
    import json, sys
    import vorlen
    config = json.loads(sys.argv[1])
    trainer = vorlen.Trainer(config, log=None)
    losses = [trainer.step().loss for _ in range(config["schedule"]["steps"])]
    if vorlen.get_rank() == 0:
        print("LOSSES " + json.dumps(losses))
    """)


@pytest.mark.parametrize("launcher", ["torchrun", "slurm"])
def test_trainer_steps_under_an_external_launcher_give_the_commands_losses(tiny, corpus, command_losses, tmp_path,
                                                                            launcher):
    script = tmp_path / "steps.py"
    script.write_text(TRAINER_SCRIPT)
    outputs = run_ranks(script, [json.dumps(config(tiny, corpus, tp=2, pp=2))], 4, env_family=launcher)
    line = next(l for l in outputs[0].splitlines() if l.startswith("LOSSES "))
    assert json.loads(line[len("LOSSES "):]) == command_losses


def chunks(data, sizes, kind):
    """`data` cut into chunks of the given sizes (cycled), as NumPy arrays or torch tensors."""
    i = 0
    for k in range(10**9):
        if i >= len(data):
            return
        n = sizes[k % len(sizes)]
        part = data[i:i + n]
        yield torch.from_numpy(part.astype(np.int64)) if kind == "torch" else part
        i += n


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_a_python_iterable_feeds_the_trainer_as_the_file_would(tiny, corpus, tmp_path, kind):
    c = config(tiny, corpus)
    c["schedule"]["steps"] = 3
    from_file = vorlen.Trainer(c, log=None)
    expected = [from_file.step().loss for _ in range(3)]
    del from_file
    data = np.frombuffer(corpus.read_bytes(), dtype=np.uint8)
    del c["data"]["data"]
    c["checkpoint"] = {"save": str(tmp_path / "run")}
    trainer = vorlen.Trainer(c, data=chunks(data, [1000, 7, 33, 4096], kind), eval_data=[data[:4000]], log=None)
    figures = [trainer.step() for _ in range(3)]
    assert [f.loss for f in figures] == expected
    assert [f.step for f in figures] == [1, 2, 3] and all(f.lr > 0 and f.tokens == 2 * 2 * 32 for f in figures)
    ev = trainer.evaluate()
    assert ev.step == 3 and np.isfinite(ev.loss)
    trainer.save()
    trainer.finish()
    assert trainer.global_step == 3
    del trainer
    saved = vorlen.LlamaForCausalLM.from_pretrained(str(tmp_path / "run"))  # the run's latest step
    assert saved.vocab_size == 256


def test_data_pipeline_faults_arrive_as_python_exceptions(tiny, corpus):
    c = config(tiny, corpus)
    del c["data"]["data"]

    def failing():
        yield np.arange(100, dtype=np.int64) % 256
        raise KeyError("the pipeline broke")

    trainer = vorlen.Trainer(c, data=failing(), log=None)
    with pytest.raises(KeyError, match="the pipeline broke"):
        trainer.step()
    del trainer
    trainer = vorlen.Trainer(c, data=[np.full(500, 300)], log=None)
    with pytest.raises(ValueError, match="300"):
        trainer.step()
    del trainer
    with pytest.raises(TypeError, match="text"):
        vorlen.Trainer(c, data=["some text"], log=None).step()


@pytest.mark.parametrize("change, error, words", [
    (lambda c: c["schedule"].update(bogus=1), ValueError, "[schedule] has no setting bogus"),
    (lambda c: c["schedule"].update(steps="ten"), ValueError, "steps"),
    (lambda c: c.update(extra={}), ValueError, "extra is not a section"),
    (lambda c: c["model"].update(model="/nowhere/model"), FileNotFoundError, "/nowhere/model"),
    (lambda c: c["layout"].update(tp=3), ValueError, "tensor-parallel size 3"),
    (lambda c: c.update(launch={"nproc": -1}), ValueError, "nproc"),
])
def test_configuration_errors_arrive_as_python_exceptions(tiny, corpus, change, error, words):
    c = config(tiny, corpus)
    change(c)
    with pytest.raises(error) as e:
        vorlen.train(c, log=None)
    assert words in str(e.value)


def test_a_failing_launched_rank_raises_its_error(tiny, corpus, tmp_path):
    c = config(tiny, corpus, tp=2)
    c["data"]["data"] = str(tmp_path / "ids.npy")
    np.save(tmp_path / "ids.npy", np.full(1000, 300, dtype=np.uint16))  # outside the vocabulary
    with pytest.raises(ValueError) as e:
        vorlen.train(c, nproc=2)
    assert "300" in str(e.value) and "rank" in " ".join(getattr(e.value, "__notes__", []))


def test_a_reiterable_starts_over_as_a_file_does_and_a_generator_is_read_once(tiny, corpus, tmp_path):
    # Five samples and a partial one; three steps take twelve, so the data goes round again.
    tokens = np.frombuffer(corpus.read_bytes(), dtype=np.uint8)[: 5 * 33 + 10]
    short = tmp_path / "short.txt"
    short.write_bytes(tokens.tobytes())
    c = config(tiny, short)
    c["schedule"]["steps"] = 3
    from_file = vorlen.Trainer(c, log=None)
    expected = [from_file.step().loss for _ in range(3)]
    del from_file
    del c["data"]["data"]
    trainer = vorlen.Trainer(c, data=[tokens[:100], tokens[100:]], log=None)
    assert [trainer.step().loss for _ in range(3)] == expected
    del trainer
    trainer = vorlen.Trainer(c, data=(t for t in [tokens]), log=None)
    trainer.step()
    with pytest.raises(ValueError, match="data"):
        trainer.step()
