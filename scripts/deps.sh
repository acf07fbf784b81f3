#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev
          libtirpc-dev rpcsvc-proto rpcbind nlohmann-json3-dev
          libbenchmark-dev libcli11-dev binutils libssl-dev lxi-tools python3-pyvisa python3-pyvisa-py
          python3-serial python3-pytest python3-pip python3-setuptools python3-venv strace
          umockdev libumockdev-dev libusb-1.0-0-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
