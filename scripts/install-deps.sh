#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  pybind11-dev python3-dev python3-pybind11
  flatbuffers-compiler libflatbuffers-dev python3-flatbuffers
  libprotobuf-dev protobuf-compiler python3-protobuf
  libonnx-dev python3-onnx libonnx-testdata
  nlohmann-json3-dev libarchive-dev
  python3-venv python3-pip python3-setuptools python3-wheel
  python3-numpy python3-networkx python3-pytest python3-pytest-xdist python3-hypothesis python3-matplotlib
  python3-pyarmnn libarmnn-cpuref-backend22
  python3-torch python3-torchvision
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
