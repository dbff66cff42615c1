#!/usr/bin/env bash
# Draws the window icon (32 x 32) and the header logo (1024 x 249) with ImageMagick, and the logo
# at the height the window shows it (34) and twice that, which are the ones compiled in: the
# program decodes no large image at start. All are 8-bit RGBA PNG (colour type 6), not
# interlaced. Run again only to change them.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
font_regular=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
blue='rgb(0,120,212)'
light='rgb(230,242,251)'
green='rgb(40,167,69)'

# A database cylinder with a green arrow pointing into it, on a transparent ground.
cylinder() {  # scale-free drawing at 256 x 256; $1 = output
  convert -size 256x256 xc:none \
    -fill "$blue" -stroke none \
    -draw "rectangle 40,58 216,206" \
    -draw "ellipse 128,206 88,30 0,180" \
    -fill 'rgb(0,95,170)' -draw "ellipse 128,58 88,30 0,360" \
    -fill "$light" -draw "ellipse 128,58 76,22 0,360" \
    -stroke "$light" -strokewidth 8 -fill none \
    -draw "ellipse 128,110 88,30 0,180" \
    -draw "ellipse 128,158 88,30 0,180" \
    -stroke none -fill "$green" \
    -draw "rectangle 170,120 206,190" \
    -draw "polygon 150,186 226,186 188,240" \
    -stroke white -strokewidth 6 -fill none \
    -draw "polyline 170,120 170,186 150,186 188,240 226,186 206,186 206,120 170,120" \
    "$1"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cylinder "$tmp/cylinder.png"

convert "$tmp/cylinder.png" -filter Lanczos -resize 32x32 -define png:color-type=6 -define png:bit-depth=8 \
  -interlace none -strip PNG32:window_icon.png

convert -size 1024x249 xc:none \
  \( "$tmp/cylinder.png" -resize 229x229 \) -geometry +10+10 -composite \
  -font "$font" -pointsize 86 -fill "$blue" -annotate +262+128 'Orvandelle' \
  -font "$font" -pointsize 86 -fill 'rgb(0,70,140)' -annotate +262+222 'Pelvarisco' \
  -font "$font_regular" -pointsize 34 -fill 'rgb(90,100,115)' -annotate +770+222 'SQL restore' \
  -define png:color-type=6 -define png:bit-depth=8 -interlace none -strip PNG32:logo.png

for height in 34 68; do
  convert logo.png -filter Lanczos -resize "x$height" -define png:color-type=6 -define png:bit-depth=8 \
    -interlace none -strip "PNG32:logo_$height.png"
done
