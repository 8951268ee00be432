#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; fuzzes every reader of
# outside input briefly; cross-builds the Windows side of the core libraries and runs its
# tests under Wine; and last runs the non-UI libraries' tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the non-UI libraries and the window's feature tests under ThreadSanitizer. A run in which no test executes fails (--no-tests=error).
# NORVELA_BUILD_DIR / NORVELA_ASAN_BUILD_DIR / NORVELA_FUZZ_BUILD_DIR / NORVELA_TSAN_BUILD_DIR
# choose other build folders (default build, build-asan, build-fuzz, build-tsan);
# NORVELA_SKIP_WINDOWS=1 skips the Wine run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Compiler-cache entries keyed relative to this tree, so any clone of it hits the cache.
export CCACHE_BASEDIR="$PWD"
jobs=$(nproc)
build=${NORVELA_BUILD_DIR:-build}
asan=${NORVELA_ASAN_BUILD_DIR:-build-asan}
fuzz=${NORVELA_FUZZ_BUILD_DIR:-build-fuzz}
tsan=${NORVELA_TSAN_BUILD_DIR:-build-tsan}

# Asks for the development update key by name (the tests sign with their own key pair and
# pass with any key; the try-outs against the development service need this one).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVELA_DEV_UPDATE_KEY=ON
cmake --build "$build" -j "$jobs"
(cd "$build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --no-tests=error)

# libFuzzer over everything read from outside (engine datagrams and reports, the service's
# replies, the client's own files, what a client sends the development service), a few
# seconds each from the corpus kept in engine/fuzz/corpus/<target>.
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVELA_WITH_GUI=OFF -DNORVELA_FUZZ=ON
fuzz_targets="engine_report:report line_list:line_list settings:settings region_choice:region_choice
  selection:selection reply:reply engine_state:engine_state devservice_request:devservice_request
  stun:stun"
cmake --build "$fuzz" -j "$jobs" --target $(for t in $fuzz_targets; do printf '%s_fuzz ' "${t%%:*}"; done)
for target in $fuzz_targets; do
  name=${target%%:*}; seeds=${target##*:}
  work=$(mktemp -d)
  if ! "$fuzz/bin/${name}_fuzz" -max_total_time="${NORVELA_FUZZ_SECONDS:-4}" -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/" \
       "$work" "engine/fuzz/corpus/$seeds" > "$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "fuzzing ${name} found a fault"
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|Done)' "$work.log" || true
  rm -rf "$work" "$work.log"
done

if [ "${NORVELA_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/test-windows.sh
fi

cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVELA_WITH_GUI=OFF -DNORVELA_SANITIZE=ON
cmake --build "$asan" -j "$jobs"
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" --no-tests=error -LE no-asan)

# ThreadSanitizer over the tests labelled "tsan" (the non-UI libraries, the message bus,
# the request workers and transfer stops, the development service, the window's feature
# tests without the pay page's web engine and the screenshots); only their programs are
# built. tsan.supp silences Qt's own work only: reports whose innermost frame is inside
# Qt's libraries, and the allocations and copies Qt's code makes through the C library.
supp="$PWD/tsan.supp"
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVELA_TSAN=ON
cmake --build "$tsan" -j "$jobs" --target tsan_tests
(cd "$tsan" && TSAN_OPTIONS="suppressions=$supp second_deadlock_stack=1 history_size=4" \
   QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --no-tests=error -L tsan)
