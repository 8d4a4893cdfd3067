#!/usr/bin/env bash
# Checks the installed package: installs the build in BUILD_DIR into a temporary prefix, builds
# examples/ from outside the tree against it (find_package(vorlen)), and runs both programs on
# the tiny preset: train two short runs (the second resumes the first's checkpoint), then
# generate from a fresh model; with the Python package, examples/finetune.py on the installed
# package. Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/vorlen-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
# Only the installed package: a copy of examples/ outside the tree, no path into the tree.
cp -r "$src/examples" "$work/examples"
generator=()
command -v ninja > /dev/null && generator=(-G Ninja)
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$work/examples" -B "$work/build" "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.log"
cmake --build "$work/build" -j "${VORLEN_JOBS:-2}" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
cd "$work"
head -c 60000 "$src/vorlen/train/trainer.cpp" > text.txt
export OMP_NUM_THREADS=2
./build/vorlen_example_train model text.txt run | tee train1.log
grep -q "^step 8 loss" train1.log
grep -q "^saved $work/run/step-00000008\|^saved run/step-00000008" train1.log
# Resumed at its end: nothing more to train, nothing saved again.
./build/vorlen_example_train model text.txt run | tee train2.log
grep -q "^trained to step 8" train2.log
./build/vorlen_example_generate model "int main" 8 | tee generate.log
test "$(grep -c '^ids' generate.log)" = 1
# The installed Python package, when the build has one: the fine-tuning example on it alone.
site=$(ls -d "$work"/prefix/lib/python3*/site-packages 2> /dev/null | head -n 1)
if [ -n "$site" ] && [ -d "$site/vorlen" ]; then
  PYTHONPATH="$site" /usr/bin/python3 examples/finetune.py text.txt --work pywork --steps 4 --new-tokens 4 | tee finetune.log
  grep -q "^trained steps 1..4" finetune.log
  grep -q "^generated: " finetune.log
fi
echo "examples built from the installed package in $work/prefix and run"
