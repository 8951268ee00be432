#!/usr/bin/env bash
# Draws the advert banners, the pay page background and the customer-service QR stand-in with
# ImageMagick, and packs the demonstration update package. The output is committed; the
# service only reads it.
set -euo pipefail
cd "$(dirname "$0")/.."
font=$(fc-list ':lang=zh' file | grep -i 'NotoSansCJK-Regular' | head -1 | cut -d: -f1)
[ -n "$font" ] || font=$(fc-list ':lang=zh' file | head -1 | cut -d: -f1)

banner() {  # file, start colour, end colour, headline, line two
  convert -size 560x120 "gradient:$2-$3" -font "$font" -fill white -pointsize 34 -gravity west \
    -annotate +28-14 "$4" -pointsize 18 -annotate +30+30 "$5" \
    -fill 'rgba(255,255,255,0.18)' -draw 'circle 500,20 560,90' -strip -define png:exclude-chunks=date,time \
    "static/$1"
}
banner advert_1.png '#1681F0' '#0B4F9C' '年卡八折 限时优惠' '充值年卡立享八折，季卡加赠七天'
banner advert_2.png '#F08116' '#C0500A' '新增静态线路' '广东 浙江 四川 独享固定IP'
banner advert_3.png '#2E8B57' '#1B5E3A' '新用户免费试用一天' '添加客服QQ 4417093365 领取'

convert -size 600x400 'gradient:#EAF3FE-#FFFFFF' -font "$font" -fill '#1681F0' -pointsize 28 -gravity north \
  -annotate +0+40 'Norvela 会员充值' -fill '#8A9AB0' -pointsize 16 -annotate +0+90 '稳定低延迟 · 全国多线' \
  -strip -define png:exclude-chunks=date,time static/pay_background.png

# Not a real QR code: a fixed random pattern with the three corner marks, for the cooperation dialog.
convert -size 29x29 xc:white -seed 4417 +noise Random -colorspace gray -threshold 50% \
  -fill black -draw 'rectangle 0,0 6,6' -fill white -draw 'rectangle 1,1 5,5' -fill black -draw 'rectangle 2,2 4,4' \
  -fill black -draw 'rectangle 22,0 28,6' -fill white -draw 'rectangle 23,1 27,5' -fill black -draw 'rectangle 24,2 26,4' \
  -fill black -draw 'rectangle 0,22 6,28' -fill white -draw 'rectangle 1,23 5,27' -fill black -draw 'rectangle 2,24 4,26' \
  -bordercolor white -border 2 -filter point -resize 165x165 -strip -define png:exclude-chunks=date,time static/kefu_qr.png

work=$(mktemp -d)
mkdir -p "$work/norvela-1.1.0"
printf 'Norvela 1.1.0 demonstration update package from the development service.\n' > "$work/norvela-1.1.0/README.txt"
tar --sort=name --mtime='2026-12-01 00:00:00' --owner=0 --group=0 --numeric-owner -C "$work" \
  -cf download/norvela-1.1.0-update.tar norvela-1.1.0
rm -rf "$work"
ls -l static download
