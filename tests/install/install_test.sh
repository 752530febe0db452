#!/bin/bash
# install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libzorivazed.so' -printf '%h\n' | head -1)
test -e "$libdir/libzorivazed.so.0" && test -e "$libdir/libzvrt.so.0"
test -f "$prefix/include/zorivazed/pcp.h"
test -x "$prefix/bin/pcpc" && test -x "$prefix/bin/pcpsim"
test -f "$prefix/share/man/man1/pcpc.1"

# The service unit names the installed pcpc and passes systemd's checks.
unit=$prefix/lib/systemd/system/pcpc@.service
grep -qx "ExecStart=$prefix/bin/pcpc map \$PCPC_OPTIONS %I" "$unit"
grep -qx "Restart=on-failure" "$unit"
if command -v systemd-analyze >/dev/null; then
  # An instance without ':' (systemd-analyze 252 cannot verify a unit file
  # whose name holds one; systemd itself runs pcpc@tcp:8080.service).
  mkdir -p "$tmp/units"
  cp "$unit" "$tmp/units/pcpc@tcp8080.service"
  out=$(systemd-analyze verify --man=no "$tmp/units/pcpc@tcp8080.service" 2>&1)
  if [ -n "$out" ]; then
    echo "systemd-analyze verify: $out" >&2
    exit 1
  fi
else
  echo "install test: no systemd-analyze, unit not verified"
fi

# The program runs without a server list or a bus: point it at neither.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus

# 1. pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$tmp/example-pc" "$src/example.c" $(pkg-config --cflags --libs zorivazed)
LD_LIBRARY_PATH=$libdir "$tmp/example-pc" | grep '^MAP PCP port 8080' >/dev/null

# 2. find_package
mkdir -p "$tmp/cm"
cat >"$tmp/cm/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(example C)
find_package(zorivazed REQUIRED)
add_executable(example $src/example.c)
target_link_libraries(example PRIVATE zorivazed::zorivazed)
CMAKE
cmake -S "$tmp/cm" -B "$tmp/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cm/build" >/dev/null
LD_LIBRARY_PATH=$libdir "$tmp/cm/build/example" | grep '^MAP PCP port 8080' >/dev/null
echo "install test: ok"
