#!/usr/bin/env bash
# Draws the launcher's own artwork with ImageMagick: the product picture shown by the front end and
# the application icons. The results are committed; run this only to change the pictures.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$root/config/icons"
picture="$root/frontend/src/assets/quillmoss.png"
mkdir -p "$icons" "$(dirname "$picture")"

# The picture: a night-green field with a gold moon, moss hills and a pale quill, 388 x 250 RGBA.
convert -size 388x250 xc:none \
  \( -size 388x250 gradient:'#1f4d36'-'#0e2419' \) -compose over -composite \
  -fill '#f2c14e' -draw 'circle 300,70 300,30' \
  -fill '#3f8f55' -draw 'ellipse 90,250 170,90 180,360' \
  -fill '#5fb36a' -draw 'ellipse 300,260 190,80 180,360' \
  -fill '#e8efe6' -draw 'polygon 150,200 238,46 250,40 246,54 162,204' \
  -fill '#b9c9b5' -draw 'line 156,204 140,228' \
  -define png:color-type=6 PNG32:"$picture"

# The icon: a gold moon and a pale quill on a rounded green square.
icon_at() {
  local size=$1 out=$2
  convert -size 256x256 xc:none \
    -fill '#1f4d36' -draw 'roundrectangle 8,8 247,247 48,48' \
    -fill '#f2c14e' -draw 'circle 170,86 170,46' \
    -fill '#5fb36a' -draw 'ellipse 128,250 130,70 180,360' \
    -fill '#e8efe6' -draw 'polygon 70,206 168,60 182,52 178,68 84,212' \
    -resize "${size}x${size}" -define png:color-type=6 PNG32:"$out"
}
icon_at 32 "$icons/32x32.png"
icon_at 128 "$icons/128x128.png"
icon_at 256 "$icons/128x128@2x.png"
convert "$icons/128x128@2x.png" -define icon:auto-resize=256,128,64,48,32,16 "$icons/icon.ico"

# The icns container: a header, then one PNG per entry ("ic07" 128 px, "ic08" 256 px).
python3 - "$icons" <<'PY'
import struct, sys, pathlib
d = pathlib.Path(sys.argv[1])
entries = b""
for kind, name in ((b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png")):
    data = (d / name).read_bytes()
    entries += kind + struct.pack(">I", len(data) + 8) + data
(d / "icon.icns").write_bytes(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY
