#!/usr/bin/env bash
# The main job: set up, build, create the tiny model, fine-tune it with tensor parallelism 2 x
# pipeline parallelism 2 on 4 local processes on a corpus made of this project's own text
# (evaluating on a held-out part and sampling text as it goes, its curves kept in
# trained/plot.html), save, merge the per-rank shards into one Hugging Face checkpoint and
# evaluate it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${VORLEN_JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target vorlen_cli
V=build/vorlen
work=${VORLEN_DEMO_DIR:-/tmp/vorlen-demo}
rm -rf "$work"
mkdir -p "$work"

# Byte-level corpus: the project's own documentation and sources.
find README.md vorlen tools tests -type f \( -name '*.md' -o -name '*.h' -o -name '*.cpp' \) | sort | xargs cat > "$work/corpus.txt"
echo "corpus: $(wc -c < "$work/corpus.txt") bytes"

$V init --preset tiny --out "$work/tiny" --seed 0
$V train --nproc 4 --tp 2 --pp 2 --model "$work/tiny" --data "$work/corpus.txt" \
  --seq-len 128 --micro-batch 4 --grad-accum 4 --steps "${VORLEN_DEMO_STEPS:-150}" \
  --lr 3e-3 --min-lr 3e-4 --warmup 5 --shuffle \
  --eval-fraction 0.02 --eval-every 25 --sample-every 50 --sample-prompt "#include <" \
  --save "$work/trained" --json-log "$work/train.jsonl" --plot-every 10
echo "curves: $work/trained/plot.html (every record of the run: $work/train.jsonl)"
$V merge --in "$work/trained" --out "$work/merged"
echo "evaluating the merged checkpoint (1 process, then tp 2 x pp 2):"
$V eval --model "$work/merged" --data "$work/corpus.txt" --seq-len 128 --micro-batch 4 --batches 8
$V eval --nproc 4 --tp 2 --pp 2 --model "$work/merged" --data "$work/corpus.txt" --seq-len 128 --micro-batch 4 --batches 8
echo "initial model for comparison:"
$V eval --model "$work/tiny" --data "$work/corpus.txt" --seq-len 128 --micro-batch 4 --batches 8
