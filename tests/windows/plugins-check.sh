#!/usr/bin/env bash
# Qt's plugins from the program's own folder only, under Wine: a folder
# named by QT_QPA_PLATFORM_PLUGIN_PATH or by -platformpluginpath holds a real
# platform plugin (the program's own offscreen one, its key renamed
# "plantados") and QT_QPA_PLATFORM asks for it. Wine's loader trace, which
# names every DLL the process loads, never names the planted one, and the
# program ends saying it found no such display.
#
#   plugins-check.sh BIN_FOLDER      (WINEPREFIX and the rest from CTest)
set -euo pipefail

bin=$1
work=$(mktemp -d)
# A Wine prefix of its own: its programs run without an X display (below),
# and the first program of a prefix's server fixes the window driver of
# every program that shares it, as the leg's other checks do.
export WINEPREFIX="$work/prefix"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
mkdir -p "$work/planted/platforms"
python3 - "$bin/platforms/qoffscreen.dll" "$work/planted/platforms/qplantados.dll" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# The key in the plugin's metadata (CBOR: a text string of 9 bytes).
assert data.count(b"\x69offscreen") == 1, "no single key in the offscreen plugin's metadata"
open(sys.argv[2], "wb").write(data.replace(b"\x69offscreen", b"\x69plantados"))
PY
planted=$(winepath -w "$work/planted/platforms")

# Wine passes WINEQT_* to the Windows side as QT_*. Without an X display
# for Wine: the Windows leg runs under one, and there the program's report
# of a display it cannot open comes as a box that waits for a click; the
# check is of what the loader loads, which the display does not change.
run() {
  local status=0
  env -u DISPLAY WINEDEBUG=+loaddll WINEQT_QPA_PLATFORM=plantados "$@" >"$work/out" 2>&1 </dev/null || status=$?
  grep -aq 'trace:loaddll' "$work/out" || fail "Wine's loader trace is empty: $(head -c 400 "$work/out")"
  if grep -a 'trace:loaddll' "$work/out" | grep -aqi 'qplantados'; then
    fail "the planted plugin was loaded ($*)"
  fi
  [ "$status" -eq 1 ] || fail "exit status $status, not 1 ($*)"
  grep -aq 'no se encontró la pantalla gráfica indicada (QT_QPA_PLATFORM=plantados)' "$work/out" ||
    fail "no word of the missing display ($*): $(grep -av 'trace:' "$work/out" | head -c 400)"
}

run WINEQT_QPA_PLATFORM_PLUGIN_PATH="$planted" timeout 120 wine "$bin/tarquelvimostan.exe"
run timeout 120 wine "$bin/tarquelvimostan.exe" -platformpluginpath "$planted"
run timeout 120 wine "$bin/tarquelvimostan.exe" --platformpluginpath "$planted"
echo "plugins-check: ok"
