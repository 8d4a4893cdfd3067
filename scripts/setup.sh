#!/usr/bin/env bash
# Installs everything vorlen needs to build, test and run on Debian 12 (run as root).
# Idempotent: packages already present are left alone; the BLAS selection is re-checked.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake make ninja-build pkg-config
  libtorch-dev libgloo-dev nlohmann-json3-dev libtomlplusplus-dev
  libssl-dev libxxhash-dev  # HMAC-SHA-256 of the rendezvous handshake; XXH64 fingerprints
  libopenblas0-openmp libdnnl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sentencepiece libpcre2-dev  # spm_train/spm_encode/spm_decode: the tests' reference for tokenizer.model
  python3 python3-numpy python3-torch
  python3-jinja2  # the oracle of the chat-template tests
  python3-dev pybind11-dev python3-pytest  # the Python package (python/) and its tests (tests/python)
  iproute2 util-linux  # the multi-host test: network, UTS and mount namespaces
  chromium             # headless rendering of the plots the tests check
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# LibTorch's matmul goes through libblas.so.3; Debian's reference BLAS is ~200x slower than
# OpenBLAS, so select the OpenMP OpenBLAS build and verify the selection.
alt=libblas.so.3-x86_64-linux-gnu
want=$(update-alternatives --list "$alt" | grep openblas-openmp | head -n1 || true)
if [ -z "$want" ]; then
  echo "setup: no OpenBLAS (OpenMP) candidate for $alt" >&2
  exit 1
fi
update-alternatives --set "$alt" "$want" >/dev/null
current=$(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3)
case "$current" in
  *openblas-openmp*) echo "setup: libblas.so.3 -> $current" ;;
  *) echo "setup: libblas.so.3 resolves to $current, not OpenBLAS" >&2; exit 1 ;;
esac
