#!/usr/bin/env bash
# scripts/tqv-servers end to end: both servers started in a folder answer on
# the sockets it prints; PostgreSQL stops and starts again on its own; a stop
# refuses a folder the starter did not make; and once the owner process has
# gone, the servers, the folder and (as root) the system user added for them
# are gone too. Runs under a user name of its own, so the servers of other
# runs are never touched.
set -euo pipefail
starter=$1/scripts/tqv-servers
export TQV_SERVER_USER=tqvchk$$
work=$(mktemp -d "${TMPDIR:-/tmp}/tqv-starter-check.XXXXXX")
chmod 755 "$work"
folder=$work/servers
owner_pid=""
is_root() { [ "$(id -u)" -eq 0 ]; }
cleanup() {
  [ -z "$owner_pid" ] || kill "$owner_pid" 2>/dev/null || true
  "$starter" stop "$folder" >/dev/null 2>&1 || true
  rm -rf "$work"
  # The user's count under /run is this check's alone.
  if is_root; then rm -rf "/run/tqv-servers/$TQV_SERVER_USER"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Without the servers' programs the check cannot run: CTest counts 77 as a
# skip, unless the suite must not skip.
if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || ! command -v mariadbd >/dev/null; then
  [ -n "${TQV_REQUIRE_SERVERS:-}" ] && fail "PostgreSQL or MariaDB is not installed"
  echo "SKIP: PostgreSQL or MariaDB is not installed"
  exit 77
fi

if is_root && id -u "$TQV_SERVER_USER" >/dev/null 2>&1; then fail "$TQV_SERVER_USER exists before the start"; fi

sleep 600 &
owner_pid=$!
vars=$("$starter" start "$folder" --owner "$owner_pid" --fixture "$1/data/clearance.sql")
value() { sed -n "s/^$1=//p" <<<"$vars"; }
for name in TQV_PG_HOST TQV_PG_PORT TQV_PG_DB TQV_PG_USER TQV_PG_DATA TQV_PG_BIN TQV_MYSQL_SOCKET TQV_MYSQL_DB \
  TQV_MYSQL_USER; do
  [ -n "$(value $name)" ] || fail "$name not printed: $vars"
done
if is_root; then
  id -u "$TQV_SERVER_USER" >/dev/null 2>&1 || fail "no system user $TQV_SERVER_USER while the servers run"
  [ "$(stat -c %U "$(value TQV_PG_DATA)")" = "$TQV_SERVER_USER" ] || fail "the data folder is not the server user's"
fi

psql=("$(value TQV_PG_BIN)/psql" -X -A -t -h "$(value TQV_PG_HOST)" -p "$(value TQV_PG_PORT)" -U "$(value TQV_PG_USER)"
  -d "$(value TQV_PG_DB)")
[ "$("${psql[@]}" -c 'SELECT COUNT(*) FROM CARATULA_CARATULA')" = 0 ] || fail "PostgreSQL has no fixture"
mysql=(mariadb --no-defaults -N -B --socket="$(value TQV_MYSQL_SOCKET)" -u"$(value TQV_MYSQL_USER)"
  "$(value TQV_MYSQL_DB)")
[ "$("${mysql[@]}" -e 'SELECT COUNT(*) FROM CARATULA_CARATULA')" = 0 ] || fail "MariaDB has no fixture"

"$starter" pg-stop "$folder" fast
! "${psql[@]}" -c 'SELECT 1' >/dev/null 2>&1 || fail "PostgreSQL still answers after pg-stop"
"${mysql[@]}" -e 'SELECT 1' >/dev/null || fail "pg-stop reached MariaDB"
"$starter" pg-start "$folder"
[ "$("${psql[@]}" -c 'SELECT 1')" = 1 ] || fail "PostgreSQL does not answer after pg-start"

mkdir "$work/other"
! "$starter" stop "$work/other" 2>/dev/null || fail "stop took a folder the starter did not make"
[ -d "$work/other" ] || fail "stop removed a folder the starter did not make"

# The owner ends: everything follows within a few seconds (the stop that
# the watcher runs removes the folder first, then the user).
kill "$owner_pid"
wait "$owner_pid" 2>/dev/null || true
owner_pid=""
gone() {
  [ ! -d "$folder" ] && ! pgrep -f -- "$folder" >/dev/null &&
    { ! is_root || ! id -u "$TQV_SERVER_USER" >/dev/null 2>&1; }
}
for _ in $(seq 1 60); do
  gone && break
  sleep 0.5
done
[ ! -d "$folder" ] || fail "the folder outlived its owner"
if pgrep -f -- "$folder" >/dev/null; then fail "a process outlived its owner: $(pgrep -a -f -- "$folder")"; fi
if is_root && id -u "$TQV_SERVER_USER" >/dev/null 2>&1; then fail "the system user $TQV_SERVER_USER was left behind"; fi
echo "PASS"
