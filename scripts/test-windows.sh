#!/usr/bin/env bash
# Cross-builds kelvor.dll, kelvor.exe and the test programs for 64-bit Windows with mingw-w64,
# checks the DLL's export table and the imports of DLL and program, and runs the tests under wine
# (those that need only the scripted VISA: unit, API and VISA-choice tests), then kelvor.exe
# and the VXI-11 client against a Linux kelvor-sim over loopback.
#   BUILD_DIR   build folder (default: build-win); its wine-prefix folder is kept between runs
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

packages=(cmake ninja-build googletest g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-tools wine wine64 libcli11-dev socat)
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

build_dir=${BUILD_DIR:-build-win}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
if [[ $build_dir == / || -e $build_dir/CMakeLists.txt || -d $build_dir/.git ]]; then
  echo "BUILD_DIR=$build_dir is not a build folder" >&2
  exit 2
fi

# A fresh build; the wine prefix (slow to create) stays.
find "$build_dir" -mindepth 1 -maxdepth 1 ! -name wine-prefix -exec rm -rf {} +

export WINEDEBUG=-all
# The machine's own serial ports (a console line, say) stay out of every search.
export KELVOR_VISA_SERIAL=off
# LAN discovery broadcasts on the loopback network only.
export KELVOR_VISA_DISCOVERY=127.255.255.255
export WINEPREFIX="$build_dir/wine-prefix"
socat_pid=""
stop() {
  wineserver -k >/dev/null 2>&1 || true
  [[ -n $socat_pid ]] && kill "$socat_pid" 2>/dev/null || true
}
trap stop EXIT
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "Creating the wine prefix $WINEPREFIX"
  timeout 300 wineboot -i >/dev/null 2>&1
  wineserver -w
fi

# Two COM ports wired to each other for the serial-line test: pseudo-terminals joined by socat,
# made COM41 and COM42 in the wine prefix (wine sets its ports up when it starts).
pair="$build_dir/com-pair"
mkdir -p "$pair"
socat pty,raw,echo=0,link="$pair/a" pty,raw,echo=0,link="$pair/b" &
socat_pid=$!
for _ in $(seq 50); do [[ -e $pair/a && -e $pair/b ]] && break; sleep 0.1; done
wine reg add 'HKLM\Software\Wine\Ports' /v COM41 /t REG_SZ /d "$pair/a" /f >/dev/null
wine reg add 'HKLM\Software\Wine\Ports' /v COM42 /t REG_SZ /d "$pair/b" /f >/dev/null
wineserver -k || true
wineserver -w
export KELVOR_TEST_COM_PAIR=41,42
# One wine server and session for the whole run: a server that shuts down when idle can race a
# program starting at that moment ("wine client error ... Connection reset by peer"). The
# session's own processes start here, away from the output pipes of the build and of ctest,
# which would otherwise stay open as long as they live.
wineserver -p
wine wineboot </dev/null >/dev/null 2>&1

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
      -DKELVOR_WARNINGS_AS_ERRORS=ON -DKELVOR_BUILD_BENCH=OFF "${launcher[@]}"
cmake --build "$build_dir" -j2

cd "$build_dir"
# The export table first: exactly the KELVOR_ functions, and only system DLLs imported.
ctest --output-on-failure --no-tests=error -R '^exported_symbols_are_only_kelvor_functions$'
ctest --output-on-failure -j2 --timeout 300

# VXI-11 from the Windows build, under wine, against a kelvor-sim of this machine: the client
# opens, queries and closes 300 links; then kelvor.exe reaches instruments by name and by LAN
# discovery with nothing configured, switches, reads back and loads firmware (the cases of
# tests/cli). Needs a Linux simulator: KELVOR_SIM, else build/sim/kelvor-sim (the Linux build of
# scripts/test.sh); skipped without one.
sim=${KELVOR_SIM:-$source_dir/build/sim/kelvor-sim}
if [[ -x $sim ]]; then
  "$source_dir/tests/e2e/with_sim.sh" --sim "$sim" \
    "${KELVOR_WINE:-wine}" bin/kelvor_link_churn_e2e_tests.exe
  "$source_dir/tests/e2e/with_sim.sh" --sim "$sim" \
    python3 "$source_dir/tests/cli/wine_cli_test.py" bin/kelvor.exe
else
  echo "No Linux kelvor-sim at $sim: the VXI-11 run of the Windows build is skipped"
fi
