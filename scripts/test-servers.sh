# Sourced by test.sh (bash), or by hand before running CTest: the throwaway
# PostgreSQL and MariaDB servers of the integration tests, started and
# stopped through scripts/tqv-servers (which says how they run and as whom).
#
# start_test_servers starts both in one temporary folder with
# data/clearance.sql loaded, and exports what scripts/tqv-servers
# prints (TQV_PG_HOST, TQV_PG_PORT, TQV_PG_DB, TQV_PG_USER, TQV_MYSQL_SOCKET,
# TQV_MYSQL_DB, TQV_MYSQL_USER, the ODBC drivers TQV_ODBC_DRIVER,
# TQV_ODBC_DRIVER_ANSI and TQV_MARIADB_ODBC_DRIVER, ...) and
# TQV_REQUIRE_SERVERS=1, so that a test whose server is missing fails instead
# of skipping. The tests make a database of their own on each server for
# every case, so test programs that run in parallel never share rows.
# stop_test_servers stops both and removes the folder (and the system user,
# if it was added for them); test.sh calls it from its EXIT trap, so it also
# runs after a failure and is safe to call twice. Should the shell die
# first, the servers follow it within a second.

_tqv_servers_dir=""
_tqv_servers_vars=()

start_test_servers() {
  local root dir out name value
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tqv-servers.XXXXXX")
  _tqv_servers_dir=$dir
  out=$("$root/scripts/tqv-servers" start "$dir" --fixture "$root/data/clearance.sql" --owner $$) ||
    { stop_test_servers; return 1; }
  while IFS='=' read -r name value; do
    [ -n "$name" ] || continue
    export "$name=$value"
    _tqv_servers_vars+=("$name")
  done <<<"$out"
  if [ -z "${TQV_ODBC_DRIVER:-}" ] || [ -z "${TQV_ODBC_DRIVER_ANSI:-}" ]; then
    echo "test-servers: no se encontraron los controladores ODBC de PostgreSQL (odbc-postgresql)" >&2
    stop_test_servers
    return 1
  fi
  # Without it only the cases that need it fail (they name the variable).
  [ -n "${TQV_MARIADB_ODBC_DRIVER:-}" ] ||
    echo "test-servers: no se encontró el controlador ODBC de MariaDB (odbc-mariadb)" >&2
  export TQV_REQUIRE_SERVERS=1
  _tqv_servers_vars+=(TQV_REQUIRE_SERVERS)
  echo "test-servers: PostgreSQL en $TQV_PG_HOST, MariaDB en $TQV_MYSQL_SOCKET"
}

stop_test_servers() {
  local root
  [ -n "$_tqv_servers_dir" ] || return 0
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  "$root/scripts/tqv-servers" stop "$_tqv_servers_dir" || true
  _tqv_servers_dir=""
  [ ${#_tqv_servers_vars[@]} -eq 0 ] || unset "${_tqv_servers_vars[@]}"
  _tqv_servers_vars=()
  return 0
}
