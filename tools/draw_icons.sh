#!/usr/bin/env bash
# Draws the Orvane application icons into icons/.
#
# The mark: a ring in a teal-to-violet gradient on a dark rounded square,
# with a small white "satellite" riding the ring at the upper right.
# Everything is drawn once at 1024 px and scaled down, so every size is a
# clean downsample of the same picture.
#
# Needs ImageMagick (convert, or magick) and python3 (standard library only).
# Usage: tools/draw_icons.sh [output-dir]   (default: icons/ at the repo root)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/../icons}"
mkdir -p "$out"

if command -v magick >/dev/null 2>&1; then
  IM=(magick)
elif command -v convert >/dev/null 2>&1; then
  IM=(convert)
else
  echo "draw_icons: ImageMagick is required (apt-get install imagemagick)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

S=1024          # master size
M=24            # transparent margin round the tile
R=216           # tile corner radius
BG='#14141c'    # tile colour
C1='#36d1c4'    # gradient start (upper left)
C2='#7b5cff'    # gradient end (lower right)
RING_R=280      # ring centre-line radius
RING_W=116      # ring thickness
SAT_R=70        # satellite radius
SAT_GAP=34      # dark gap cut into the ring round the satellite

cx=$((S / 2)); cy=$((S / 2))
# Satellite at 45 degrees up-right on the ring: offset = RING_R / sqrt(2).
off=$(python3 -c "print(round($RING_R / 2 ** 0.5))")
sx=$((cx + off)); sy=$((cy - off))

# Keep PNG output byte-stable between runs (no timestamps or other metadata).
png_opts=(-strip -define png:exclude-chunks=date,time)

# 1. The tile, with a faint top-to-bottom sheen.
"${IM[@]}" -size ${S}x${S} xc:none \
  -fill "$BG" -draw "roundrectangle $M,$M $((S - M - 1)),$((S - M - 1)) $R,$R" \
  "$work/tile.png"
"${IM[@]}" -size ${S}x${S} gradient:'#ffffff14'-'#ffffff00' "$work/sheen.png"
"${IM[@]}" "$work/sheen.png" "$work/tile.png" -compose DstIn -composite "$work/sheen_in.png"
"${IM[@]}" "$work/tile.png" "$work/sheen_in.png" -compose Over -composite "$work/tile.png"

# 2. The ring: a diagonal gradient shown through a ring-shaped mask.
"${IM[@]}" -size ${S}x${S} -define gradient:direction=SouthEast gradient:"$C1"-"$C2" "$work/grad.png"
"${IM[@]}" -size ${S}x${S} xc:black -fill none -stroke white -strokewidth $RING_W \
  -draw "circle $cx,$cy $cx,$((cy - RING_R))" \
  -stroke none -fill black -draw "circle $sx,$sy $sx,$((sy - SAT_R - SAT_GAP))" \
  "$work/ring_mask.png"
"${IM[@]}" "$work/grad.png" "$work/ring_mask.png" -alpha off -compose CopyOpacity -composite "$work/ring.png"

# 3. The satellite.
"${IM[@]}" -size ${S}x${S} xc:none -fill white -draw "circle $sx,$sy $sx,$((sy - SAT_R))" "$work/sat.png"

"${IM[@]}" "$work/tile.png" "$work/ring.png" -compose Over -composite \
  "$work/sat.png" -compose Over -composite "$work/master.png"

# 4. The sizes. PNG32 forces 8-bit RGBA even where the picture would fit a palette.
size() { "${IM[@]}" "$work/master.png" -filter Lanczos -resize "$1x$1" "${png_opts[@]}" "PNG32:$2"; }
size 512 "$out/icon.png"
size 256 "$out/128x128@2x.png"
size 128 "$out/128x128.png"
size 32 "$out/32x32.png"
for s in 16 24 48 64; do size $s "$work/ico_$s.png"; done
size 256 "$work/ico_256.png"

# 5. Windows .ico with the usual sizes.
"${IM[@]}" "$work/ico_16.png" "$work/ico_24.png" "$out/32x32.png" "$work/ico_48.png" \
  "$work/ico_64.png" "$out/128x128.png" "$work/ico_256.png" "$out/icon.ico"

# 6. Apple .icns from the 128/256/512 PNGs.
python3 "$here/draw_icons.py" icns "$out/icon.icns" \
  ic07="$out/128x128.png" ic08="$out/128x128@2x.png" ic09="$out/icon.png"

echo "draw_icons: wrote $(cd "$out" && ls | tr '\n' ' ')"
