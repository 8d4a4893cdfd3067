"""vorlen: train and run Llama models with tensor, pipeline and data parallelism, from Python.

The library under the `vorlen` command, with torch tensors in and out:

    import vorlen
    vorlen.init_model("tiny", preset="tiny")                    # a fresh Hugging Face checkpoint
    result = vorlen.train({"model": {"model": "tiny"}, "data": {"data": "corpus.txt"},
                           "layout": {"seq_len": 128}, "schedule": {"steps": 20},
                           "checkpoint": {"save": "run"}})       # or a run file; nproc launches ranks
    model = vorlen.LlamaForCausalLM.from_pretrained("run")     # the latest checkpoint of the run
    logits = model(input_ids)                                   # torch.Tensor [B, S, V]
    ids = model.generate(input_ids, max_new_tokens=32)

See docs/python.md.
"""

import torch  # first: the extension's tensors are torch's (the same libtorch)

from ._vorlen import (  # noqa: E402
    CommError,
    EvalFigures,
    FormatError,
    LlamaForCausalLM,
    NonFiniteStep,
    RunResult,
    SaveFigures,
    StepFigures,
    Tokenizer,
    barrier,
    destroy_distributed,
    get_rank,
    get_world_size,
    init_distributed,
    init_model,
    is_distributed_initialized,
)
from ._train import Trainer, train  # noqa: E402

__all__ = [
    "CommError", "EvalFigures", "FormatError", "LlamaForCausalLM", "NonFiniteStep", "RunResult",
    "SaveFigures", "StepFigures", "Tokenizer", "Trainer", "barrier", "destroy_distributed",
    "get_rank", "get_world_size", "init_distributed", "init_model", "is_distributed_initialized",
    "train",
]


def _leave_job():
    # Rank 0 serves the job's rendezvous until the other ranks have left: leave it in order.
    if is_distributed_initialized():
        destroy_distributed()


import atexit  # noqa: E402

atexit.register(_leave_job)
