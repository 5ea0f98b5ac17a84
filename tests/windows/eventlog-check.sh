#!/usr/bin/env bash
# The journal's Event Log entry under Wine, which keeps no Event Log to read
# back: Wine's advapi32 traces the strings of each ReportEventW call on its
# "eventlog" debug channel, an information event as a "trace" line and a
# warning event as a "warn" line, on the Unix side's standard error. Each
# run is a second process (tqv_win_helper) writing one journal record, as
# the window does at the end of a removal; DIARIO_SYSLOG=0 in the registry
# turns the entry off.
#
#   eventlog-check.sh BIN_FOLDER      (WINEPREFIX and the rest from CTest)
set -euo pipefail

bin=$1
wine=$(command -v wine)
home=$(mktemp -d)
trap 'rm -rf "$home"; "$wine" reg delete "HKCU\\Software\\TARQUELVIMOSTAN" /f >/dev/null 2>&1 || true' EXIT
# The journal's folder, for these processes only (Wine sets LOCALAPPDATA
# from its own profile, so it is set from inside).
local_dir=$(winepath -w "$home")
helper=$(winepath -w "$bin/tqv_win_helper.exe")
unset TQV_SYSLOG_SOCKET
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The Event Log lines of one run. A batch file carries the command to
# cmd.exe, whose quoting is not the Unix side's.
record() {
  printf '@set LOCALAPPDATA=%s\r\n@"%s" borrado %s %s\r\n' "$local_dir" "$helper" "$1" "$2" >"$home/run.bat"
  WINEDEBUG=-all,+eventlog "$wine" cmd /c "$(winepath -w "$home/run.bat")" 2>&1 >/dev/null | tr -d '\r' |
    grep -E '^[0-9a-f]+:(trace|warn|err|fixme):eventlog:ReportEventW ' || true
}

number=12345ABCD123456Z
"$wine" reg delete 'HKCU\Software\TARQUELVIMOSTAN' /f >/dev/null 2>&1 || true

lines=$(record $number completo)
[ "$(printf '%s\n' "$lines" | grep -c .)" = 1 ] || fail "one event for a complete removal, got: $lines"
printf '%s\n' "$lines" | grep -q "^[0-9a-f]*:trace:eventlog:ReportEventW L\"resultado=borrado boton=\\\\\"Borrar\\\\\" despacho=\\\\\"$number\\\\\" " ||
  fail "an information event for a complete removal, got: $lines"

lines=$(record $number incompleto)
[ "$(printf '%s\n' "$lines" | grep -c .)" = 1 ] || fail "one event for a failed check, got: $lines"
printf '%s\n' "$lines" | grep -q "^[0-9a-f]*:warn:eventlog:ReportEventW L\"resultado=validacion_fallida boton=\\\\\"BorrarIND\\\\\" " ||
  fail "a warning event for a failed check, got: $lines"

"$wine" reg add 'HKCU\Software\TARQUELVIMOSTAN\GENERAL' /v DIARIO_SYSLOG /d 0 /f >/dev/null 2>&1
lines=$(record $number completo)
[ -z "$lines" ] || fail "no event with DIARIO_SYSLOG=0, got: $lines"

# The three records are in the journal all the same.
journal=$(find "$home/tarquelvimostan" -name 'diario-*.jsonl')
[ "$(wc -l <"$journal")" = 3 ] || fail "three records in $journal"
echo "eventlog: information, warning and off as expected"
