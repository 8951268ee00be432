#!/usr/bin/env bash
# Cross-builds the Windows side of the core libraries for 32-bit Windows with mingw-w64
# (i686, posix threads), as the client ships, and runs their tests under Wine's 32-bit
# support (wine32 from Debian's i386 architecture). A kernel without 32-bit program
# support cannot run wine32 at all; there the same tests are also built for 64-bit Windows
# and run under wine64, so the Windows code still runs, and the 32-bit build is only
# compiled and linked. Wine is heavy and the Windows-only seams (RAS, the registry's real
# contents) are not reachable from here anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Whether this kernel runs 32-bit programs at all (some virtual machines' kernels do not):
# a 32-bit ELF of a dozen instructions that exits with 0.
runs_32bit_programs() {
  local probe
  probe=$(mktemp)
  python3 - "$probe" <<'PY'
import struct, sys
code = bytes([0xB8, 1, 0, 0, 0, 0x31, 0xDB, 0xCD, 0x80])  # exit(0) through int 0x80
base = 0x08048000
header = struct.pack("<4sBBBBB7sHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 0, bytes(7), 2, 3, 1,
                     base + 84, 52, 0, 0, 52, 32, 1, 0, 0, 0)
segment = struct.pack("<IIIIIIII", 1, 0, base, base, 84 + len(code), 84 + len(code), 5, 0x1000)
with open(sys.argv[1], "wb") as f:
    f.write(header + segment + code)
PY
  chmod +x "$probe"
  local ok=1
  "$probe" 2>/dev/null && ok=0
  rm -f "$probe"
  return $ok
}

need=()
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
dpkg -s wine64 >/dev/null 2>&1 || need+=(wine wine64)
dpkg -s libgtest-dev >/dev/null 2>&1 || need+=(libgtest-dev)
run32=0
if runs_32bit_programs; then
  run32=1
  # Without a kernel that runs 32-bit programs, wine32 would only break "wine" (which
  # prefers it), so it is installed only where it can run.
  dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
fi
if ((${#need[@]})); then
  if ((run32)) && ! dpkg --print-foreign-architectures | grep -qx i386; then $SUDO dpkg --add-architecture i386; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

tests="common_tests platform_win32_tests system_info_win32_tests shortcuts_win32_tests vpn_tests"
build_and_run() {  # build folder, toolchain file, wine program, WINEARCH
  local out=$1
  cmake -S cmake/windows-core -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$2"
  cmake --build "$out" -j "$(nproc)"
  [ -n "$3" ] || return 0
  export WINEPREFIX="$PWD/$out/wineprefix" WINEDEBUG=-all WINEARCH=$4
  "$3" wineboot -i >/dev/null 2>&1 || true
  for test in $tests; do "$3" "$out/$test.exe"; done
}

if ((run32)); then
  build_and_run build-win32 toolchain-mingw32.cmake /usr/lib/wine/wine win32
else
  echo "test-windows: this kernel cannot run 32-bit programs, so wine32 cannot start;"
  echo "test-windows: the 32-bit build is compiled only, its tests run as a 64-bit build under wine64"
  build_and_run build-win32 toolchain-mingw32.cmake "" ""
  build_and_run build-win64 toolchain-mingw64.cmake /usr/lib/wine/wine64 win64
fi
