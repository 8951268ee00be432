#!/usr/bin/env bash
# The pay page on a Wayland desktop: a headless weston (pixman renderer, XWayland on) and
# the feature tests' AccountTest.PayPageOnAWaylandDesktop in it, twice:
#   - with DISPLAY (XWayland offered) and no QT_QPA_PLATFORM: the client runs on X11 and
#     the stub helper's window is held in the page;
#   - without DISPLAY: the client runs on Wayland, starts no helper and sends the pay
#     address to the browser, and the page says so.
# Exits 77 (skipped) with a message where weston, XWayland or Qt's Wayland platform is
# missing or weston does not start. NORVELA_SHOTS_DIR, when set, gets a screenshot of each
# run (weston takes them only with --debug).
set -uo pipefail
tests=${1:?usage: pay_wayland_test.sh ui_feature_tests}

skip() { echo "PayPageOnWayland skipped: $*"; exit 77; }
command -v weston >/dev/null || skip "weston is not installed"
command -v Xwayland >/dev/null || skip "Xwayland is not installed"
qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
ls "$qt_plugins"/platforms/libqwayland-*.so >/dev/null 2>&1 || skip "Qt's Wayland platform (qt6-wayland) is not installed"

run=$(mktemp -d)
chmod 700 "$run"
# Written by the stub helper, which runs as an unprivileged user when the tests run as root.
report_dir=$(mktemp -d)
chmod 1777 "$report_dir"
weston_pid=""
cleanup() {
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
  rm -rf "$run" "$report_dir"
}
trap cleanup EXIT

socket=norvela-pay-$$
XDG_RUNTIME_DIR=$run weston --backend=headless-backend.so --use-pixman --width=1280 --height=800 \
  --xwayland --debug --no-config --idle-time=0 --socket="$socket" --log="$run/weston.log" &
weston_pid=$!
display=""
for _ in $(seq 100); do
  kill -0 "$weston_pid" 2>/dev/null || break
  display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$run/weston.log" 2>/dev/null | head -n1)
  [ -S "$run/$socket" ] && [ -n "$display" ] && break
  sleep 0.1
done
if [ ! -S "$run/$socket" ] || [ -z "$display" ]; then
  tail -n 20 "$run/weston.log" 2>/dev/null
  skip "weston did not start here with its headless back end and XWayland"
fi

rc=0
for platform in xcb wayland; do
  echo "== PayPageOnWayland: $platform"
  report="$report_dir/$platform"
  env_args=(-u QT_QPA_PLATFORM -u DISPLAY XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE=wayland
            NORVELA_TEST_DESKTOP=1 NORVELA_EXPECT_PLATFORM="$platform" NORVELA_STUB_REPORT="$report")
  [ "$platform" = xcb ] && env_args+=(DISPLAY="$display")
  env "${env_args[@]}" "$tests" --gtest_filter='AccountTest.PayPageOnAWaylandDesktop' || rc=1
done
exit $rc
