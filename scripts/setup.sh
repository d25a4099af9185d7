#!/usr/bin/env bash
# Installs every Debian package that building, running and testing keldrow need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config clang-format
  # libraries
  libssl-dev librnp-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libboost1.81-dev libicu-dev libidn-dev zlib1g-dev
  # unit tests
  googletest libgtest-dev libgmock-dev
  # end-to-end tests and their peers
  python3 python3-pytest python3-cryptography openssl gnupg bash bash-completion zsh strace
  libnss3-tools openjdk-17-jre-headless ca-certificates zip
  # fuzz targets (tests/fuzz, the fuzz preset: clang with libFuzzer)
  clang-14 libclang-rt-14-dev
  # benchmarks
  time unzip curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q >&2
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
