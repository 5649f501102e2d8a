#!/usr/bin/env bash
# Draws the page's images and the program icons from plain shapes and text, so that all
# artwork is our own and can be made again. Needs ImageMagick, icnsutils and DejaVu fonts.
set -euo pipefail
cd "$(dirname "$0")/.."

convert_bin=${CONVERT:-/usr/bin/convert}
font_bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
font_book=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
for need in "$convert_bin" "$font_bold" "$font_book" /usr/bin/png2icns; do
  [ -e "$need" ] || { echo "make_artwork: missing $need" >&2; exit 1; }
done

navy='#1b2a4a'
amber='#f2a93b'
teal='#2bb3a3'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Metadata would change the bytes on every run; keep the files reproducible.
im() { "$convert_bin" "$@"; }
png_out() { echo "PNG32:$1"; }
strip=(-strip -define png:exclude-chunks=date,time)

mkdir -p page/assets icons

# Title: a navy badge with the quadrant mark at the left and the name beside it.
im -size 787x113 xc:none \
  -fill "$navy" -draw "roundrectangle 0,0 786,112 22,22" \
  -fill "$amber" -draw "path 'M 36,90 L 36,24 A 66,66 0 0,1 102,90 Z'" \
  -fill "$teal" -draw "circle 36,90 48,90" \
  -fill white -font "$font_bold" -pointsize 58 -gravity west -annotate +128+0 'Velquor' \
  -fill "$amber" -font "$font_book" -pointsize 58 -gravity west -annotate +410+0 'Quadrant' \
  "${strip[@]}" "$(png_out page/assets/vq_title.png)"

# League logo: a ringed roundel with the league's letters.
im -size 320x320 xc:none \
  -fill "$teal" -draw "circle 160,160 160,6" \
  -fill none -stroke white -strokewidth 10 -draw "circle 160,160 160,26" \
  -stroke none -fill "$amber" -draw "rectangle 60,206 260,218" \
  -fill white -font "$font_bold" -pointsize 104 -gravity center -annotate +0-12 'KPL' \
  "${strip[@]}" "$(png_out page/assets/kpl_logo.png)"

# Program icon: a rounded navy square, the quadrant mark and an upward arrow for sending.
im -size 1024x1024 xc:none \
  -fill "$navy" -draw "roundrectangle 32,32 991,991 180,180" \
  -fill "$amber" -draw "path 'M 150,874 L 150,414 A 460,460 0 0,1 610,874 Z'" \
  -fill white -draw "polygon 690,170 890,430 770,430 770,800 610,800 610,430 490,430" \
  "${strip[@]}" "$(png_out "$work/icon-1024.png")"

for size in 16 24 32 48 64 128 256 512; do
  im "$work/icon-1024.png" -filter Lanczos -resize "${size}x${size}" "${strip[@]}" \
    "$(png_out "$work/icon-$size.png")"
done
cp "$work/icon-32.png" icons/32x32.png
cp "$work/icon-128.png" icons/128x128.png
cp "$work/icon-256.png" icons/128x128@2x.png
im "$work"/icon-{16,24,32,48,64,128,256}.png "${strip[@]}" icons/icon.ico
png2icns icons/icon.icns "$work"/icon-{16,32,128,256,512}.png >/dev/null
