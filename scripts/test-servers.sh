# Sourced by test.sh (bash): throwaway PostgreSQL and MariaDB servers for the
# data-access component's integration tests.
#
# start_test_servers starts both in one temporary folder, as an unprivileged
# user (the system user "tqvtest" when run as root, else the caller), on Unix
# sockets only, with no TCP port; loads tests/fixtures/clearance.sql into a
# database on each, and exports for the tests:
#   TQV_PG_HOST        the PostgreSQL socket folder (libpq's host)
#   TQV_PG_PORT        the port that names the socket file
#   TQV_PG_DB          a database holding the fixture
#   TQV_PG_USER        a superuser that connects without a password
#   TQV_MYSQL_SOCKET   the MariaDB socket file
#   TQV_MYSQL_DB       a database holding the fixture
#   TQV_MYSQL_USER     a user with every privilege, no password
#   TQV_ODBC_DRIVER    the full path of PostgreSQL's Unicode ODBC driver
#                      (psqlodbcw.so, unixODBC)
#   TQV_ODBC_DRIVER_ANSI  the full path of PostgreSQL's ANSI ODBC driver
#                      (psqlodbca.so, in the same package)
#   TQV_MARIADB_ODBC_DRIVER  the full path of MariaDB's own ODBC driver
#                      (libmaodbc.so, package odbc-mariadb)
#   TQV_REQUIRE_SERVERS=1, so that a test whose server is missing fails
#                      instead of skipping
# The tests make a database of their own on each server for every case, so
# test programs that run in parallel never share rows.
# stop_test_servers stops both and removes the folder; test.sh calls it from
# its EXIT trap, so it also runs after a failure and is safe to call twice.

_tqv_servers_dir=""
_tqv_server_user=""
_tqv_run_as=()

_tqv_as_server() {
  if [ ${#_tqv_run_as[@]} -gt 0 ]; then "${_tqv_run_as[@]}" "$@"; else "$@"; fi
}

_tqv_fail() {
  echo "test-servers: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 30 "$2" >&2
  return 1
}

start_test_servers() {
  local root fixture pgbin dir
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  fixture=$root/tests/fixtures/clearance.sql
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -x "$pgbin/initdb" ] || { _tqv_fail "no se encontró PostgreSQL (initdb)"; return 1; }
  command -v mariadbd >/dev/null || command -v mariadb-install-db >/dev/null ||
    { _tqv_fail "no se encontró MariaDB (mariadbd)"; return 1; }

  dir=$(mktemp -d "${TMPDIR:-/tmp}/tqv-servers.XXXXXX")
  _tqv_servers_dir=$dir
  chmod 755 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    # PostgreSQL refuses to run as root; both servers run as a system user.
    id -u tqvtest >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin tqvtest
    chown tqvtest: "$dir"
    _tqv_server_user=tqvtest
    _tqv_run_as=(runuser -u tqvtest --)
  else
    _tqv_server_user=$(id -un)
    _tqv_run_as=()
  fi

  # PostgreSQL: socket only (listen_addresses empty), trust authentication on
  # that socket, durability off: the data is thrown away at exit.
  local pg=$dir/pg port=5432
  _tqv_as_server mkdir -p "$pg/data" "$pg/socket"
  (cd "$dir" && _tqv_as_server "$pgbin/initdb" -D "$pg/data" -U tqv --auth=trust -E UTF8 --locale=C.UTF-8 -N) \
    >"$dir/pg-initdb.log" 2>&1 || { _tqv_fail "initdb falló" "$dir/pg-initdb.log"; return 1; }
  (cd "$dir" && _tqv_as_server "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 60 \
    -o "-p $port -c listen_addresses='' -c unix_socket_directories='$pg/socket' -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start) >/dev/null 2>&1 || { _tqv_fail "PostgreSQL no arrancó" "$pg/server.log"; return 1; }
  local psql=(psql -X -q -v ON_ERROR_STOP=1 -h "$pg/socket" -p "$port" -U tqv)
  "${psql[@]}" -d postgres -c "CREATE DATABASE tqv_clearance" >/dev/null &&
    "${psql[@]}" -d tqv_clearance -f "$fixture" >/dev/null ||
    { _tqv_fail "no se pudo cargar el esquema en PostgreSQL"; return 1; }

  # MariaDB: no TCP (skip-networking), socket in the folder, root without a
  # password on that socket, and a test user "tqv".
  local my=$dir/mysql
  _tqv_as_server mkdir -p "$my/data"
  (cd "$dir" && _tqv_as_server mariadb-install-db --no-defaults --datadir="$my/data" \
    --auth-root-authentication-method=normal --skip-test-db) \
    >"$dir/mysql-install.log" 2>&1 || { _tqv_fail "mariadb-install-db falló" "$dir/mysql-install.log"; return 1; }
  (cd "$dir" && _tqv_as_server mariadbd --no-defaults --datadir="$my/data" --socket="$my/mysql.sock" \
    --skip-networking --pid-file="$my/mariadbd.pid" --log-error="$my/error.log" --skip-log-bin \
    --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=64M --max-connections=300 \
    </dev/null >/dev/null 2>&1 &)
  local i
  for i in $(seq 1 120); do
    mariadb-admin --no-defaults --socket="$my/mysql.sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.5
  done
  mariadb-admin --no-defaults --socket="$my/mysql.sock" -uroot ping >/dev/null 2>&1 ||
    { _tqv_fail "MariaDB no arrancó" "$my/error.log"; return 1; }
  local mysql=(mariadb --no-defaults --socket="$my/mysql.sock" -uroot)
  # A binary, no-pad collation: keys compare exactly, case and trailing
  # blanks included, as on the other engines.
  "${mysql[@]}" -e "CREATE USER 'tqv'@'localhost'; GRANT ALL ON *.* TO 'tqv'@'localhost' WITH GRANT OPTION;
      CREATE DATABASE tqv_clearance CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;" &&
    "${mysql[@]}" tqv_clearance <"$fixture" ||
    { _tqv_fail "no se pudo cargar el esquema en MariaDB"; return 1; }

  local odbc
  odbc=$(ls /usr/lib/*/odbc/psqlodbcw.so 2>/dev/null | head -n 1)
  [ -n "$odbc" ] || { _tqv_fail "no se encontró el controlador ODBC de PostgreSQL (odbc-postgresql)"; return 1; }
  local odbca maodbc
  odbca=$(ls /usr/lib/*/odbc/psqlodbca.so 2>/dev/null | head -n 1)
  [ -n "$odbca" ] || { _tqv_fail "no se encontró el controlador ODBC ANSI de PostgreSQL (psqlodbca.so)"; return 1; }
  maodbc=$(ls /usr/lib/*/odbc/libmaodbc.so 2>/dev/null | head -n 1)
  # Without it only the cases that need it fail (they name the variable).
  [ -n "$maodbc" ] || echo "test-servers: no se encontró el controlador ODBC de MariaDB (odbc-mariadb)" >&2

  export TQV_PG_HOST=$pg/socket TQV_PG_PORT=$port TQV_PG_DB=tqv_clearance TQV_PG_USER=tqv
  export TQV_MYSQL_SOCKET=$my/mysql.sock TQV_MYSQL_DB=tqv_clearance TQV_MYSQL_USER=tqv
  export TQV_ODBC_DRIVER=$odbc TQV_ODBC_DRIVER_ANSI=$odbca TQV_MARIADB_ODBC_DRIVER=$maodbc
  export TQV_REQUIRE_SERVERS=1
  echo "test-servers: PostgreSQL en $pg/socket, MariaDB en $my/mysql.sock (usuario $_tqv_server_user)"
}

stop_test_servers() {
  local dir=$_tqv_servers_dir
  [ -n "$dir" ] || return 0
  local pgbin
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -f "$dir/pg/data/postmaster.pid" ]; then
    (cd "$dir" && _tqv_as_server "$pgbin/pg_ctl" -D "$dir/pg/data" -m immediate -w stop) >/dev/null 2>&1 || true
  fi
  if [ -f "$dir/mysql/mariadbd.pid" ]; then
    local pid
    pid=$(cat "$dir/mysql/mariadbd.pid" 2>/dev/null || true)
    mariadb-admin --no-defaults --socket="$dir/mysql/mysql.sock" -uroot shutdown >/dev/null 2>&1 ||
      { [ -n "$pid" ] && kill "$pid" 2>/dev/null; } || true
    local i
    for i in $(seq 1 60); do
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
  fi
  rm -rf "$dir"
  _tqv_servers_dir=""
  unset TQV_PG_HOST TQV_PG_PORT TQV_PG_DB TQV_PG_USER TQV_MYSQL_SOCKET TQV_MYSQL_DB TQV_MYSQL_USER \
    TQV_ODBC_DRIVER TQV_ODBC_DRIVER_ANSI TQV_MARIADB_ODBC_DRIVER TQV_REQUIRE_SERVERS
  return 0
}
