#!/usr/bin/env bash
# The window program's command line printed from cmd.exe under Wine: to a
# redirected stream (`> archivo`, a pipe) as UTF-8 with Windows line ends,
# and, started with `start /wait` so that it inherits no stream at all, to
# the console of cmd.exe it attaches to (a terminal of its own here, made
# by script(1), which Wine turns into the console).
#
#   console-check.sh BIN_FOLDER      (WINEPREFIX and the rest from CTest)
set -euo pipefail

bin=$1
wine=$(command -v wine)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program=$(winepath -w "$bin/tarquelvimostan.exe")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
version=$(printf 'Tarquelvimostan 1.1.0\nQt 6.4.2 (compilado con Qt 6.4.2)\n')
usage=$(printf 'tarquelvimostan: opción desconocida: --ñandú\nPruebe «tarquelvimostan --help».\n')

# A batch file carries each command to cmd.exe, whose quoting is not the
# Unix side's, in the console's code page (437 in Wine's default locale).
batch() {
  printf '@%s\r\n' "$1" | iconv -f UTF-8 -t CP437 >"$work/run.bat"
  winepath -w "$work/run.bat"
}

# Redirected by cmd.exe into a file, and into the pipe Wine gives cmd.exe.
"$wine" cmd /c "$(batch "\"$program\" --version > \"$(winepath -w "$work")\\version.txt\"")"
printf '%s\r\n' "Tarquelvimostan 1.1.0" "Qt 6.4.2 (compilado con Qt 6.4.2)" >"$work/expected.txt"
cmp "$work/version.txt" "$work/expected.txt" || fail "--version redirected to a file: $(od -c "$work/version.txt")"
piped=$("$wine" cmd /c "$(batch "\"$program\" --version")" </dev/null | tr -d '\r')
[ "$piped" = "$version" ] || fail "--version through a pipe: $piped"
status=0
"$wine" cmd /c "$(batch "\"$program\" --ñandú")" </dev/null >"$work/out.txt" 2>"$work/err.txt" || status=$?
[ "$status" = 2 ] || fail "a usage error ends with status 2, not $status"
[ ! -s "$work/out.txt" ] || fail "a usage error printed on standard output: $(cat "$work/out.txt")"
printf '%s\r\n' "tarquelvimostan: opción desconocida: --ñandú" "Pruebe «tarquelvimostan --help»." >"$work/expected.txt"
cmp "$work/err.txt" "$work/expected.txt" || fail "a usage error on standard error: $(od -c "$work/err.txt")"

# No stream given: the console of cmd.exe. Without a console (a pipe, as
# above) start /wait shows that nothing is inherited: the text goes nowhere.
nothing=$("$wine" cmd /c "$(batch "start /wait \"\" \"$program\" --version")" </dev/null)
[ -z "$nothing" ] || fail "start /wait without a console printed: $nothing"
on_console() {
  local run
  run=$(batch "start /wait \"\" \"$program\" $1")
  # The program's exit status is not what is looked at here.
  { LANG=C.UTF-8 script -qec "$wine cmd /c '$run'" /dev/null </dev/null || true; } |
    sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r'
}
shown=$(on_console --version)
[ "$shown" = "$version" ] || fail "--version on the console: $(printf '%s' "$shown" | od -c | head)"
shown=$(on_console --ñandú)
[ "$shown" = "$usage" ] || fail "a usage error on the console: $shown"
echo "console: redirected, piped and attached output as expected"
