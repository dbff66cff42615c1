#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the program needs.
# Safe to run again; works as root or through sudo.
set -euo pipefail

packages=(
  # build and run
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libx11-dev  # the window tests send WM_DELETE_WINDOW as a window manager does
  desktop-file-utils libglib2.0-bin  # checks of the installed desktop entry and MIME type
  libssl-dev libkrb5-dev libzip-dev libsecret-1-dev libicu-dev
  libacl1-dev  # the access lists of the server's backup folder
  # tests
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev llvm
  python3 python3-openssl python3-tds python3-gssapi freetds-bin
  openssl zip unzip
  strace  # widens an instant of a run in the run-file tests
  acl  # setfacl and getfacl: backup folders with access lists
  krb5-kdc krb5-admin-server krb5-user
  gnome-keyring dbus dbus-x11 libsecret-tools
  gcr  # gcr-prompter: the keyring's unlock prompt, answered by the tests on their own display
  xvfb xdotool imagemagick x11-utils
  locales  # the de_DE source for localedef: texts under a German locale
)

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
