#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# into fuzz/out/, with a small seed corpus. Not part of the CMake build.
#
#   bash fuzz/build.sh
#   fuzz/out/safetensors_fuzz -max_total_time=180 -dict=fuzz/safetensors.dict fuzz/out/corpus/safetensors
#   fuzz/out/torch_pickle_fuzz -max_total_time=180 fuzz/out/corpus/torch_pickle
#
# Needs clang and libclang-rt-14-dev (Debian: apt-get install clang libclang-rt-14-dev).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${FUZZ_OUT:-$here/out}
cxx=${CXX:-clang++}
mkdir -p "$out"

flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
       -D_GLIBCXX_USE_CXX11_ABI=1 -I"$root" -isystem /usr/include/torch/csrc/api/include)
libs=(-ltorch_cpu -lc10)

"$cxx" "${flags[@]}" "$here/safetensors_fuzz.cpp" "$root/vorlen/io/safetensors.cpp" \
  "$root/vorlen/io/atomic_file.cpp" -o "$out/safetensors_fuzz" "${libs[@]}"
"$cxx" "${flags[@]}" "$here/torch_pickle_fuzz.cpp" "$root/vorlen/io/torch_pickle.cpp" \
  -o "$out/torch_pickle_fuzz" "${libs[@]}"

# Seeds: an empty file, one with metadata and two tensors, one with a zero-size tensor.
seeds="$out/corpus/safetensors"
mkdir -p "$seeds"
seed() {  # seed NAME HEADER DATA
  python3 - "$seeds/$1" "$2" "$3" <<'PY'
import struct, sys
path, header, data = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
open(path, "wb").write(struct.pack("<Q", len(header)) + header + data)
PY
}
seed empty '{}' ''
seed two '{"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"BF16","shape":[1,2],"data_offsets":[8,12]}}' 'aaaaaaaabbbb'
seed zero '{"z":{"dtype":"I64","shape":[0,3],"data_offsets":[0,0]},"u":{"dtype":"U16","shape":[],"data_offsets":[0,2]},"b":{"dtype":"BOOL","shape":[2],"data_offsets":[2,4]}}    ' 'uu\x01\x02'
# Pickle seeds: data.pkl records of torch.save files when Debian's Python torch is there.
pseeds="$out/corpus/torch_pickle"
mkdir -p "$pseeds"
/usr/bin/python3 - "$pseeds" <<'PY' || echo "no torch in /usr/bin/python3: pickle corpus left empty"
import collections, io, sys, zipfile
import torch
base = torch.arange(16, dtype=torch.float32)
objs = {
    "state_dict": torch.nn.Linear(2, 2).state_dict(),
    "views": {"a": base[:8].view(2, 4).t(), "b": base[3:7]},
    "one": {"w": torch.zeros(4, dtype=torch.bfloat16)},
    "param": collections.OrderedDict(p=torch.nn.Parameter(torch.ones(2, dtype=torch.float64))),
}
for name, obj in objs.items():
    buf = io.BytesIO()
    torch.save(obj, buf)
    z = zipfile.ZipFile(io.BytesIO(buf.getvalue()))
    pkl = [n for n in z.namelist() if n.endswith("data.pkl")][0]
    open("%s/%s" % (sys.argv[1], name), "wb").write(z.read(pkl))
PY
echo "built $out/safetensors_fuzz $out/torch_pickle_fuzz"
