#!/usr/bin/env bash
# Runs scripts/screenshot against this build into a scratch folder and checks
# its two pictures: both are the whole window (490 by 331 pixels), and the
# log area of the second differs from that of the first, where the log is
# still empty, because the removal's lines are in it.
#   screenshot-check.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$src/scripts/screenshot" --no-build --build-dir "$build" --out "$out"

for picture in ventana ventana-borrado; do
  size=$(identify -format '%wx%h' "$out/$picture.png")
  if [ "$size" != 490x331 ]; then
    echo "$picture.png mide $size, no 490x331" >&2
    exit 1
  fi
done

# Txt_Log stands at (19,147), 452 by 150.
log_area=452x150+19+147
convert "$out/ventana.png" -crop "$log_area" +repage "$out/antes.png"
convert "$out/ventana-borrado.png" -crop "$log_area" +repage "$out/despues.png"
changed=$(compare -metric AE "$out/antes.png" "$out/despues.png" null: 2>&1 || true)
echo "pixels that changed in the log: $changed"
if ! [ "${changed%% *}" -gt 1000 ] 2>/dev/null; then
  echo "the log looks the same before and after the removal" >&2
  exit 1
fi
