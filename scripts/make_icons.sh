#!/usr/bin/env bash
# Renders resources/icons/kestrane.svg to the PNG sizes and packs the Windows icon group: the small and
# the large icon at 100, 125, 150 and 200 % (16, 20, 24, 32; 32, 40, 48, 64) and 256 for the shell's
# largest views, each a PNG inside the .ico (as Windows Vista and later read them), plus 8-bit images
# for displays of 256 colours. Needs rsvg-convert (librsvg2-bin) and ImageMagick; only to be run after
# changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../resources/icons"
for s in 16 20 24 32 40 48 64 256; do rsvg-convert -w "$s" -h "$s" kestrane.svg -o "kestrane-$s.png"; done
for s in 16 24 32 48; do convert "kestrane-$s.png" -colors 256 "PNG8:kestrane-$s-8bit.png"; done
python3 ../../scripts/pack_ico.py kestrane.ico \
  kestrane-48-8bit.png:8 kestrane-32-8bit.png:8 kestrane-24-8bit.png:8 kestrane-16-8bit.png:8 \
  kestrane-256.png:32 kestrane-64.png:32 kestrane-48.png:32 kestrane-40.png:32 kestrane-32.png:32 \
  kestrane-24.png:32 kestrane-20.png:32 kestrane-16.png:32
