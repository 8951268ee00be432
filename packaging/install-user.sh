#!/bin/sh
# Installs this unpacked archive for the current user: the program folder goes to
# ${XDG_DATA_HOME:-~/.local/share}/norvela (where the updater later updates it in place; the
# user's settings there are kept) and the applications menu gets an entry.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=${XDG_DATA_HOME:-$HOME/.local/share}
target="$data/norvela"
# The program folder also keeps the user's settings and choices: the user's alone whatever
# the umask (a folder others may write to would send them to a folder of their own).
(umask 077 && mkdir -p "$target")
mkdir -p "$data/applications" "$data/icons/hicolor/128x128/apps"
for entry in norvela norvela-payview norvela-update norvela.version norvela.png func tovasker update-res packaging; do
  [ -e "$here/$entry" ] || continue
  rm -rf "$target/$entry.new"
  cp -R "$here/$entry" "$target/$entry.new"
  rm -rf "$target/$entry"
  mv "$target/$entry.new" "$target/$entry"
done
cp "$here/norvela.png" "$data/icons/hicolor/128x128/apps/norvela.png"
cat > "$data/applications/norvela.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Version=1.0
Name=诺维拉加速器
Name[en]=Norvela
Comment=游戏加速与代理
Exec="$target/norvela"
Path=$target
Icon=norvela
Terminal=false
Categories=Network;Game;
DESKTOP
echo "installed in $target"
