#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# into fuzz/out/, with a small seed corpus. Not part of the CMake build; fuzzing is a
# developer task, nothing in CI runs it.
#
#   bash fuzz/build.sh
#   fuzz/out/safetensors_fuzz -max_total_time=180 -dict=fuzz/safetensors.dict fuzz/out/corpus/safetensors
#   fuzz/out/torch_pickle_fuzz -max_total_time=180 fuzz/out/corpus/torch_pickle
#   ASAN_OPTIONS=detect_leaks=0 fuzz/out/zip_fuzz -max_total_time=180 -detect_leaks=0 fuzz/out/corpus/zip
#   fuzz/out/npy_fuzz -max_total_time=180 fuzz/out/corpus/npy
#   fuzz/out/config_fuzz -max_total_time=180 -dict=fuzz/json.dict fuzz/out/corpus/config
#   fuzz/out/index_fuzz -max_total_time=180 -dict=fuzz/json.dict fuzz/out/corpus/index
#   fuzz/out/store_fuzz -max_total_time=180 fuzz/out/corpus/store
#   fuzz/out/tokenizer_json_fuzz -max_total_time=180 -dict=fuzz/tokenizer.dict fuzz/out/corpus/tokenizer_json
#   fuzz/out/tokenizer_config_fuzz -max_total_time=180 -dict=fuzz/tokenizer.dict fuzz/out/corpus/tokenizer_config
#   fuzz/out/tokenizer_model_fuzz -max_total_time=180 fuzz/out/corpus/tokenizer_model
#   fuzz/out/chat_template_fuzz -max_total_time=180 -dict=fuzz/jinja.dict fuzz/out/corpus/chat_template
#
# A long run on a few cores: `-runs=10000000 -jobs=3 -workers=3` (per target), or several
# targets side by side, one core each. LibTorch's zip reader leaks a few hundred bytes for
# each archive it rejects (its constructor throws before its destructor could free them):
# zip_fuzz runs without leak checks (the flag for the runs, ASAN_OPTIONS for the exit) and
# in runs of a few million inputs, so its memory stays under libFuzzer's 2 GB limit. A crash
# leaves crash-<sha1> in the working folder: rerun the target on that file alone to
# reproduce it, fix it, add a regression test.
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

# The targets compile side by side (about three minutes each, LibTorch headers dominate).
pids=()
build() {  # build TARGET SOURCES... [-l LIBS...]
  local target=$1
  shift
  "$cxx" "${flags[@]}" "$@" -o "$out/$target" &
  pids+=($!)
}
build safetensors_fuzz "$here/safetensors_fuzz.cpp" "$root/vorlen/io/safetensors.cpp" \
  "$root/vorlen/io/atomic_file.cpp" "$root/vorlen/io/read_file.cpp" "${libs[@]}"
build torch_pickle_fuzz "$here/torch_pickle_fuzz.cpp" "$root/vorlen/io/torch_pickle.cpp" \
  "$root/vorlen/io/read_file.cpp" "${libs[@]}"
build zip_fuzz "$here/zip_fuzz.cpp" "$root/vorlen/io/torch_pickle.cpp" "$root/vorlen/io/read_file.cpp" "${libs[@]}"
build npy_fuzz "$here/npy_fuzz.cpp" "$root/vorlen/io/npy.cpp" "$root/vorlen/io/read_file.cpp" \
  "$root/vorlen/io/atomic_file.cpp" "$root/vorlen/train/data.cpp" "${libs[@]}"
# config.json's record takes the activation table along, which needs LibTorch's operators.
build config_fuzz "$here/config_fuzz.cpp" "$root/vorlen/io/json_file.cpp" "$root/vorlen/io/read_file.cpp" \
  "$root/vorlen/io/atomic_file.cpp" "$root"/vorlen/model/llama/config/*.cpp "${libs[@]}"
# The index, the store's frames and the tokenizers need neither LibTorch nor c10, which keeps
# exceptions cheap.
build index_fuzz "$here/index_fuzz.cpp" "$root/vorlen/io/weight_index.cpp" "$root/vorlen/io/json_file.cpp" \
  "$root/vorlen/io/read_file.cpp"
build store_fuzz "$here/store_fuzz.cpp" "$root/vorlen/core/store_wire.cpp" "$root/vorlen/core/store_table.cpp"
text_sources=("$root"/vorlen/text/*.cpp "$root/vorlen/io/json_file.cpp" "$root/vorlen/io/read_file.cpp")
build tokenizer_json_fuzz "$here/tokenizer_json_fuzz.cpp" "${text_sources[@]}" -lpcre2-8
build tokenizer_config_fuzz "$here/tokenizer_config_fuzz.cpp" "${text_sources[@]}" -lpcre2-8
build tokenizer_model_fuzz "$here/tokenizer_model_fuzz.cpp" "${text_sources[@]}" -lpcre2-8
build chat_template_fuzz "$here/chat_template_fuzz.cpp" "${text_sources[@]}" -lpcre2-8
for pid in "${pids[@]}"; do wait "$pid"; done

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
# Zip seeds: whole torch.save files.
zseeds="$out/corpus/zip"
mkdir -p "$zseeds"
/usr/bin/python3 - "$zseeds" <<'PY' || echo "no torch in /usr/bin/python3: zip corpus left empty"
import sys
import torch
torch.save({"w": torch.arange(6, dtype=torch.float32).view(2, 3), "b": torch.zeros(2, dtype=torch.bfloat16)},
           sys.argv[1] + "/two")
torch.save(torch.nn.Linear(2, 2).state_dict(), sys.argv[1] + "/state_dict")
PY
# .npy seeds: token arrays of several dtypes and byte orders, and a 2-D float array.
nseeds="$out/corpus/npy"
mkdir -p "$nseeds"
/usr/bin/python3 - "$nseeds" <<'PY' || echo "no numpy in /usr/bin/python3: npy corpus left empty"
import sys
import numpy as np
for dt in ["<u2", ">u2", "<i4", ">u4", "|u1", "<i8", "<u8"]:
    np.save("%s/%s.npy" % (sys.argv[1], dt.replace("<", "le").replace(">", "be").replace("|", "")),
            np.arange(23, dtype=dt))
np.save(sys.argv[1] + "/f4_2d.npy", np.ones((2, 3), dtype="<f4"))
PY
# JSON seeds: a Llama config.json and a small index.
cseeds="$out/corpus/config"
iseeds="$out/corpus/index"
mkdir -p "$cseeds" "$iseeds"
cat >"$cseeds/llama.json" <<'JSON'
{"architectures": ["LlamaForCausalLM"], "hidden_size": 64, "intermediate_size": 128, "num_attention_heads": 4,
 "num_key_value_heads": 2, "num_hidden_layers": 2, "vocab_size": 256, "rms_norm_eps": 1e-05, "rope_theta": 500000.0,
 "rope_scaling": {"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
 "original_max_position_embeddings": 8192, "rope_type": "llama3"}, "tie_word_embeddings": false,
 "torch_dtype": "bfloat16", "device": "cpu", "partition_method": [0, 1, 2], "seq_len": 32, "lora_alpha": 16}
JSON
cat >"$iseeds/index.json" <<'JSON'
{"metadata": {"total_size": 1024}, "weight_map": {"model.embed_tokens.weight": "model-00001-of-00002.safetensors",
 "lm_head.weight": "model-00002-of-00002.safetensors"}}
JSON
# Store seeds: a stream of requests of every kind, framed.
sseeds="$out/corpus/store"
mkdir -p "$sseeds"
/usr/bin/python3 - "$sseeds" <<'PY'
import struct, sys
def u64(v): return struct.pack("<Q", v & (2**64 - 1))
def s(b): return u64(len(b)) + b
def frame(body): return struct.pack("<I", len(body)) + body
reqs = [bytes([10]) + s(b"k") + s(b"v"), bytes([11]) + s(b"k") + u64(100), bytes([12]) + s(b"n") + u64(5),
        bytes([12]) + s(b"n") + u64(2**63 - 1), bytes([13]) + s(b"c") + s(b"") + s(b"x"),
        bytes([14]) + u64(2) + s(b"k") + s(b"c"), bytes([15]) + u64(1) + s(b"k") + u64(10), bytes([16]) + s(b"k"),
        bytes([17]), bytes([18]) + u64(2) + s(b"n") + s(b"z"), bytes([19]) + s(b"rank/0") + u64(0) + s(b"rec"),
        bytes([20]) + u64(4), bytes([21])]
open(sys.argv[1] + "/requests", "wb").write(b"".join(frame(r) for r in reqs))
replies = [bytes([115]) + u64(2) + b"\1" + s(b"v") + b"\0", bytes([117]) + u64(2) + b"\1\3", bytes([120]) + s(b"e")]
open(sys.argv[1] + "/replies", "wb").write(b"".join(frame(r) for r in replies))
PY
# Tokenizer seeds: the Llama 2 (SentencePiece-style BPE) and Llama 3 (byte-level BPE) layouts,
# each followed by a NUL and a text to encode; tokenizer_config.json files of both kinds.
tseeds="$out/corpus/tokenizer_json"
tcseeds="$out/corpus/tokenizer_config"
mkdir -p "$tseeds" "$tcseeds"
/usr/bin/python3 - "$tseeds" <<'PY'
import json, sys
def added(i, c):
    return {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True}
sp = "\u2581"
vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
for b in range(256):
    vocab["<0x%02X>" % b] = len(vocab)
merges = [[sp, "t"], ["h", "e"], [sp + "t", "he"], ["a", "b"]]
for p in [sp, "t", "h", "e", "a", "b"] + [l + r for l, r in merges]:
    vocab.setdefault(p, len(vocab))
template = {"type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}}
llama2 = {"version": "1.0", "truncation": None, "padding": None,
          "added_tokens": [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>")],
          "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": sp},
                         {"type": "Replace", "pattern": {"String": " "}, "content": sp}]},
          "pre_tokenizer": None, "post_processor": template,
          "decoder": {"type": "Sequence", "decoders": [
              {"type": "Replace", "pattern": {"String": sp}, "content": " "}, {"type": "ByteFallback"},
              {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
          "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                    "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True,
                    "vocab": vocab, "merges": merges}}
chars = [chr(c) for c in range(256)]
keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
n = 0
for b in range(256):
    if b not in keep:
        chars[b] = chr(256 + n)
        n += 1
bl_vocab = {chars[b]: b for b in range(256)}
bl_merges = ["\u0120 t", "h e", "\u0120t he"]
for m in bl_merges:
    bl_vocab.setdefault(m.replace(" ", ""), len(bl_vocab))
pattern = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
           r"|\s*[\r\n]+|\s+(?!\S)|\s+")
byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}
llama3 = {"version": "1.0", "truncation": None, "padding": None,
          "added_tokens": [added(len(bl_vocab), "<|begin_of_text|>"), added(len(bl_vocab) + 1, "<|eot_id|>")],
          "normalizer": None,
          "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
              {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False}, byte_level]},
          "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
          "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
          "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                    "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                    "vocab": bl_vocab, "merges": bl_merges}}
metaspace = dict(llama2, normalizer=None,
                 pre_tokenizer={"type": "Metaspace", "replacement": sp, "prepend_scheme": "first", "split": False},
                 decoder={"type": "Metaspace", "replacement": sp, "prepend_scheme": "first", "split": False})
for name, t in [("llama2", llama2), ("llama3", llama3), ("metaspace", metaspace)]:
    open("%s/%s" % (sys.argv[1], name), "wb").write(
        json.dumps(t).encode() + b"\0" + "the theab \u4e2d<s> \xe9".encode())
PY
printf '%s' '{"bos_token": "<s>", "eos_token": {"content": "</s>", "special": true}, "add_bos_token": true,
 "add_eos_token": true, "added_tokens_decoder": {"1": {"content": "<s>", "special": true}}}' >"$tcseeds/llama2.json"
printf '%s' '{"add_bos_token": false, "bos_token": null}' >"$tcseeds/no_bos.json"
# tokenizer.model seeds: small BPE models from Debian's spm_train (byte fallback or not, user-
# defined symbols, both whitespace settings), and a unigram one (refused).
mseeds="$out/corpus/tokenizer_model"
mkdir -p "$mseeds"
if command -v spm_train >/dev/null; then
  text="$out/corpus/spm_text.txt"
  /usr/bin/python3 -c "
import random
random.seed(3)
w = ['the', 'quick', 'brown', 'fox', 'jumps', 'over', 'lazy', 'dog', '\u4e2d\u6587', 'caf\u00e9', '  ', 'ab']
print('\n'.join(' '.join(random.choice(w) for _ in range(9)) for _ in range(400)))" >"$text"
  i=0
  for flags in "--byte_fallback=true" "--byte_fallback=false --user_defined_symbols=fox" \
               "--byte_fallback=true --add_dummy_prefix=false --remove_extra_whitespaces=false"; do
    i=$((i + 1))
    # shellcheck disable=SC2086
    spm_train --input="$text" --model_prefix="$mseeds/bpe$i" --vocab_size=300 --model_type=bpe \
      --character_coverage=1.0 --normalization_rule_name=identity --hard_vocab_limit=false --minloglevel=2 $flags \
      >/dev/null 2>&1 || true
  done
  spm_train --input="$text" --model_prefix="$mseeds/unigram" --vocab_size=100 --hard_vocab_limit=false --minloglevel=2 >/dev/null 2>&1 || true
  rm -f "$mseeds"/*.vocab "$text"
else
  echo "no spm_train (Debian's sentencepiece): tokenizer.model corpus left empty"
fi

# Chat-template seeds: the templates of the text tests.
ctseeds="$out/corpus/chat_template"
mkdir -p "$ctseeds"
/usr/bin/python3 - "$root/tests/text/chat_fixtures.h" "$root/tests/text/chat_template_test.cpp" "$ctseeds" <<'PY'
import ast, re, sys
# C++ string literals (plain and raw) of the fixture and test sources, joined as the compiler joins them.
def literals(text):
    out, cur = [], []
    for m in re.finditer(r'R"(\w*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"|(;|,\s*\n|\}|\{)', text, re.S):
        if m.group(4):
            if cur: out.append("".join(cur)); cur = []
        elif m.group(2) is not None:
            cur.append(m.group(2))
        else:
            cur.append(ast.literal_eval('"' + m.group(3) + '"'))
    return out
seeds = [s for f in sys.argv[1:3] for s in literals(open(f, encoding="utf-8").read()) if "{%" in s or "{{" in s]
for k, s in enumerate(seeds):
    open("%s/t%03d" % (sys.argv[3], k), "w", encoding="utf-8").write(s)
print("chat_template seeds:", len(seeds))
PY
echo "built $out/{safetensors,torch_pickle,zip,npy,config,index,store,tokenizer_json,tokenizer_config,tokenizer_model,chat_template}_fuzz"
