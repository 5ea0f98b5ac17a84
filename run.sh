#!/usr/bin/env bash
# Installs what building and running need (no database server, no test tool),
# builds the program and the component only, and opens the window. Unless the
# user has
# a parameter file of their own for the data-access component, the window
# works on a demo clearance database under the user's data folder, made on
# first use and never overwritten.
#
# The build goes to build-run/ (TQV_BUILD_DIR names another folder), apart
# from test.sh's build/, and holds no test.
set -euo pipefail
cd "$(dirname "$0")"

build=${TQV_BUILD_DIR:-build-run}
scripts/install-deps
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTQV_BUILD_BENCH=OFF
cmake --build "$build" --target tarquelvimostan qvxmain

own_ini=""
if [ -n "${QVXMAIN_INI:-}" ] && [ ! -f "$QVXMAIN_INI" ]; then
  # A configured user is never switched to the demo behind their back.
  echo "QVXMAIN_INI apunta a $QVXMAIN_INI, que no existe: corrija la variable o quítela para usar la demostración." >&2
  exit 1
fi
if [ -n "${QVXMAIN_INI:-}" ]; then
  own_ini=$QVXMAIN_INI
elif [ -f "${XDG_CONFIG_HOME:-$HOME/.config}/Corvalith/QvxMain.ini" ]; then
  own_ini=${XDG_CONFIG_HOME:-$HOME/.config}/Corvalith/QvxMain.ini
fi

echo
if [ -n "$own_ini" ]; then
  echo "Se usa su propio archivo de parámetros del componente: $own_ini"
  echo "(la demostración no se usa; para probarla, mueva ese archivo y vuelva a ejecutar ./run.sh)"
  export QVXMAIN_INI=$own_ini
else
  demo=${XDG_DATA_HOME:-$HOME/.local/share}/tarquelvimostan/demo
  mkdir -p "$(dirname "$demo")"
  fresh=no
  [ -e "$demo" ] || fresh=yes
  mapfile -t numbers < <(scripts/demo/prepare "$demo")
  export QVXMAIN_INI=$demo/QvxMain.ini
  if [ "$fresh" = yes ]; then
    echo "Se creó la demostración en $demo"
  else
    echo "Se usa la demostración existente en $demo (bórrela para empezar de nuevo)"
  fi
  echo "Base de datos SQLite: $demo/historial.db"
  echo "Despachos para probar:"
  printf '    %s\n' "${numbers[@]}"
  echo "Para volver a procesar, marque la casilla y escriba las carpetas (terminadas en \"/\"):"
  echo "    Origen:  $demo/retornos/origen/"
  echo "    Destino: $demo/retornos/destino/"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo
  echo "No hay pantalla (ni DISPLAY ni WAYLAND_DISPLAY): el programa quedó compilado en $build/bin/tarquelvimostan"
  echo "pero no se abre la ventana. Ejecute ./run.sh desde una sesión gráfica."
  exit 0
fi
exec "$build/bin/tarquelvimostan"
