#!/usr/bin/python3
"""Fine-tunes the tiny preset on a text file and generates from it, with the vorlen package:

    python3 examples/finetune.py TEXT_FILE [--work DIR] [--steps N] [--nproc N] [--prompt TEXT]

The tiny preset's vocabulary is bytes, so the text file's bytes are the tokens: the run trains
on the file itself (`data` names it), and the prompt is encoded as its UTF-8 bytes. The model
starts fresh in WORK/tiny (made when missing); the run saves its checkpoint in WORK/run, and a
second run with more steps continues it. With --nproc the run is tp 2 x pp 2 on four (or
more) local processes; without, one process. Then the trained model continues the prompt.
"""

import argparse
import os
import sys

import vorlen


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("text", help="a text file to train on (its bytes are the tokens)")
    p.add_argument("--work", default="finetune-work", help="where the model and the run go")
    p.add_argument("--steps", type=int, default=30, help="optimiser steps of the whole run")
    p.add_argument("--nproc", type=int, default=0, help="local processes; 4 or more runs tp 2 x pp 2")
    p.add_argument("--prompt", default="int main", help="text to continue")
    p.add_argument("--new-tokens", type=int, default=48)
    args = p.parse_args()

    model_dir = os.path.join(args.work, "tiny")
    run_dir = os.path.join(args.work, "run")
    if not os.path.exists(model_dir):
        os.makedirs(args.work, exist_ok=True)
        vorlen.init_model(model_dir, preset="tiny", seed=0)

    config = {
        "model": {"model": model_dir},
        "data": {"data": args.text},  # a *.txt file is read as bytes; other names need data_format
        "layout": {"seq_len": 128, "micro_batch": 4},
        "schedule": {"steps": args.steps, "grad_accum": 2, "lr": 3e-3, "warmup": 5},
        "checkpoint": {"save": run_dir},
    }
    if not args.text.endswith(".txt"):
        config["data"]["data_format"] = "bytes"
    if args.nproc >= 4:
        config["layout"].update(tp=2, pp=2)
    if os.path.exists(os.path.join(run_dir, "latest")):
        config["checkpoint"]["resume"] = run_dir  # continue the earlier run to --steps
    result = vorlen.train(config, nproc=args.nproc or None)
    if result.steps:
        print(f"trained steps {result.steps[0].step}..{result.step}: loss {result.steps[0].loss:.4f} -> "
              f"{result.steps[-1].loss:.4f}")

    model = vorlen.LlamaForCausalLM.from_pretrained(run_dir)  # the run's latest checkpoint
    prompt = list(args.prompt.encode("utf-8"))
    ids = model.generate(prompt, max_new_tokens=args.new_tokens, temperature=0.0)
    print("generated:", bytes(ids).decode("utf-8", "replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
