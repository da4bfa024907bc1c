#!/usr/bin/env bash
# Renders resources/icons/kestrane.svg to the PNG sizes and packs the Windows icon group. Needs
# rsvg-convert (librsvg2-bin) and ImageMagick; only to be run after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../resources/icons"
for s in 16 24 32 48 64; do rsvg-convert -w "$s" -h "$s" kestrane.svg -o "kestrane-$s.png"; done
for s in 16 24 32 48; do convert "kestrane-$s.png" -colors 256 "PNG8:kestrane-$s-8bit.png"; done
python3 ../../scripts/pack_ico.py kestrane.ico \
  kestrane-48-8bit.png:8 kestrane-32-8bit.png:8 kestrane-24-8bit.png:8 kestrane-16-8bit.png:8 \
  kestrane-64.png:32 kestrane-48.png:32 kestrane-32.png:32 kestrane-24.png:32 kestrane-16.png:32
