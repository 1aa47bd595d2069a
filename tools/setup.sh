#!/usr/bin/env bash
# Installs what the launcher needs to build and test from Debian's packages, then configures and
# builds the presets it is given (by default the native Linux build and the Windows cross build),
# each with the build settings given as -DNAME=VALUE.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine wine64
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libcpp-httplib-dev libmicrohttpd-dev
  libsqlite3-dev googletest
  curl openssl procps nginx strace clang-format-14 zsync osslsigncode python3
  clang libclang-rt-14-dev llvm
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# Build settings (-DNAME=VALUE) go to every configure, so that one run gives a branded build.
presets=()
settings=()
for argument in "$@"; do
  case "$argument" in
    -D*) settings+=("$argument") ;;
    *) presets+=("$argument") ;;
  esac
done
[ ${#presets[@]} -gt 0 ] || presets=(linux windows)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" -G Ninja "${settings[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
done
