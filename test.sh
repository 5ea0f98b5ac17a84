#!/usr/bin/env bash
# Installs what is missing, builds, starts the throwaway database servers the
# tests need, and runs every test through CTest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

quick=0
case "${1:-}" in
  --help | -h) help=1 ;;
  --quick) quick=1 ;;
  "") ;;
  *)
    echo "test.sh: opción desconocida: $1 (./test.sh --help dice las que hay)" >&2
    exit 2
    ;;
esac

if [ "${help:-0}" = 1 ]; then
  cat <<'AYUDA'
Uso: ./test.sh [--quick | --help]

Sin opciones instala lo que falte, compila y corre todas las pruebas;
termina con un estado distinto de 0 ante cualquier falla. Pasos:

1. scripts/install-deps --pruebas --windows instala los paquetes de Debian
   que falten (con sudo si no se corre como root): los de compilar y correr
   el programa (compilador, CMake, Ninja, Qt y sus controladores SQL, sqlite3)
   y, para las pruebas, los servidores y clientes de PostgreSQL y MariaDB,
   unixODBC y los controladores ODBC de PostgreSQL y MariaDB, Xvfb, clang con
   sus sanitizers, clang-format, valgrind, las herramientas del paquete (dpkg-dev, file,
   desktop-file-utils, lintian, man-db), xdotool e ImageMagick, locales, y
   passwd, util-linux y procps; para la pata de Windows, los compiladores
   MinGW-w64, Wine y msitools. "scripts/install-deps --listar --pruebas
   --windows" los lista sin instalar nada.
2. clang-format: un archivo de C++ sin el formato del proyecto hace fallar la
   corrida antes de compilar.
3. Compila build/ con todas las pruebas.
4. Arranca servidores descartables de PostgreSQL y MariaDB (scripts/tqv-servers)
   en una carpeta temporal, solo por sockets Unix, y los detiene al terminar,
   también tras una falla.
5. Corre todas las pruebas con CTest, y después scripts/test-extra: todo de
   nuevo compilado con AddressSanitizer y UndefinedBehaviorSanitizer
   (build-asan/) y 20 segundos de libFuzzer por objetivo (build-fuzz/).
   Esas dos compilaciones corren de fondo mientras corren las pruebas de
   build/, con prioridad baja pero más alta que la de la compilación para
   Windows (registro: build-extra.log).
6. La pata de Windows (scripts/test-windows): el programa, el componente, sus
   pruebas y el instalador compilados con MinGW-w64 (build-windows/), y esas
   pruebas corridas bajo Wine en un Xvfb propio. La compilación arranca de
   fondo al principio, con la menor prioridad, mientras corren las de Linux:
   primero el Qt para Windows, que se construye una vez por máquina
   (scripts/windows/toolchain, en ~/.cache/tarquelvimostan/), y después el
   programa. Una falla de esa compilación hace fallar la corrida: la pata
   nunca se saltea.

Como root, además:
- los servidores corren como el usuario de sistema tqvtest, que se agrega si
  falta y se quita al final (uno que ya existía se usa y se deja);
- las pruebas de fallas (tests/faults, tests/journal) montan tmpfs pequeños en
  carpetas de sus propias carpetas temporales (bajo $TMPDIR, /tmp si no está
  definida) para probar un disco lleno o de solo lectura, y los desmontan al
  terminar cada caso. Sin root esos casos fallan: ./test.sh no deja saltear
  ninguno (una prueba corrida sola con ctest, fuera de ./test.sh, los saltea).

Duración de una corrida completa en un clon nuevo, con los paquetes ya
instalados, con 2 núcleos (taskset -c 0,1) en una máquina compartida con
otras compilaciones: 27 minutos con el Qt para Windows ya construido, 42
con el Qt construido de fondo desde cero (el límite de la integración
continua es 90). Cada parte, en docs/desarrollo.md.

--quick: la vía rápida, para quien cambia el programa. Verifica el formato,
compila build/ (solo lo que cambió) y corre con CTest las pruebas que no
necesitan servidores de bases de datos, ni root, ni la pata de Windows, ni
sanitizers: las que no llevan la etiqueta "servers", "builds" ni "soak"
(ctest --test-dir build -N -LE 'servers|builds|soak' las lista). No
instala paquetes, no arranca servidores ni agrega usuarios; como root, los
casos que montan tmpfs corren igual, y sin root se saltean. En un árbol ya
compilado tarda menos de dos minutos con 2 núcleos. No reemplaza a la
corrida completa, que es la que corre la integración continua.
AYUDA
  exit 0
fi

jobs=$(nproc)

# One format for every C++ file: an unformatted file fails the run before
# anything is built.
check_format() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror
  else
    find src components tests bench \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 |
      xargs -0 clang-format --dry-run -Werror
  fi
}

build_main() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQV_STRICT_WARNINGS=ON
  cmake --build build -j "$jobs"
}

if [ "$quick" = 1 ]; then
  check_format
  build_main
  # The labels of tests/CMakeLists.txt: "servers" needs the database
  # servers (a test finds none exported and would start its own), "builds"
  # builds the program again from nothing (run.sh's own build), "soak" is
  # the long run.
  exec ctest --test-dir build --output-on-failure -j "$jobs" -LE 'servers|builds|soak'
fi

scripts/install-deps --pruebas --windows

# Starts a command in the background at the given nice value, in a session
# and process group of its own, so that the EXIT trap can stop it whole. A
# new session is also a scheduling group of its own for the kernel
# (autogroup, on by default in Debian), which shares the processors equally
# with the foreground's group whatever the nice value of the processes in
# it: the group's own nice value is set as well, or a "nice 19" build would
# take half of the processors from the suites. $! is the session's leader.
background() {
  local level=$1
  shift
  setsid bash -c '{ echo "$0" >/proc/self/autogroup; } 2>/dev/null || true; exec nice -n "$0" "$@"' "$level" "$@" </dev/null &
}

# The Windows leg's build starts now, in the background, at the lowest
# priority and in a process group of its own: Qt for Windows when this
# machine has none yet (scripts/windows/toolchain, once per machine), then
# the program, its tests and the installer (scripts/windows/build). It uses
# what the Linux suites leave of the processors (their tests wait on
# servers and timers much of the time) while they keep theirs; the leg
# waits for it after them.
TQV_JOBS=$(nproc) background 19 bash -c 'scripts/windows/toolchain >/dev/null && scripts/windows/build build-windows' \
  >"$root/build-windows.log" 2>&1
windows_build_pid=$!
echo "test.sh: la compilación para Windows corre de fondo (registro: build-windows.log)"
stop_windows_build() {
  if [ -n "$windows_build_pid" ] && kill -0 "$windows_build_pid" 2>/dev/null; then
    kill -- "-$windows_build_pid" 2>/dev/null || true
  fi
}
trap stop_windows_build EXIT

check_format
build_main

# The sanitizer and fuzz trees are built now, in the background at a low
# priority (above the Windows build's) and in a process group of their own,
# while the main suite runs: its tests wait on servers and timers much of
# the time. scripts/test-extra then finds them built and only runs them.
background 15 scripts/test-extra --compilar "$root" >"$root/build-extra.log" 2>&1
extra_build_pid=$!
echo "test.sh: las compilaciones con sanitizers y de fuzzing corren de fondo (registro: build-extra.log)"
stop_background() {
  for pid in "${extra_build_pid:-}" "${windows_build_pid:-}"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -- "-$pid" 2>/dev/null || true
    fi
  done
}

# shellcheck source=scripts/test-servers.sh
source scripts/test-servers.sh
trap 'stop_test_servers; stop_background' EXIT
start_test_servers

status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=$?

t0=$(date +%s)
echo "test.sh: esperando las compilaciones con sanitizers y de fuzzing"
# The run now waits for them: they go ahead of the Windows build from here
# (raising a group's priority needs root; without it they keep their 15
# against the Windows build's 19).
{ echo 0 >"/proc/$extra_build_pid/autogroup"; } 2>/dev/null || true
wait "$extra_build_pid" || echo "test.sh: la compilación de fondo falló; scripts/test-extra la repite y muestra por qué" >&2
extra_build_pid=""
echo "test.sh: espera de las compilaciones con sanitizers y de fuzzing: $(( $(date +%s) - t0 )) s"
scripts/test-extra "$root" || status=1

# The Windows build and its tests under Wine, with the servers still up,
# once the build started at the beginning has ended. (A failed build is
# built again by scripts/test-windows, which then shows why.)
t0=$(date +%s)
echo "test.sh: esperando la compilación para Windows"
# Nothing else runs now: as the sanitizer build's above, the group of the
# awaited build gets nice 0 (as root).
{ echo 0 >"/proc/$windows_build_pid/autogroup"; } 2>/dev/null || true
if ! wait "$windows_build_pid"; then
  echo "test.sh: la compilación para Windows de fondo falló; build-windows.log termina así:" >&2
  tail -n 40 build-windows.log >&2 || true
fi
windows_build_pid=""
echo "test.sh: espera de la compilación para Windows: $(( $(date +%s) - t0 )) s"
scripts/test-windows "$root" || status=1
exit $status
