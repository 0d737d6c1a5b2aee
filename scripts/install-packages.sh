#!/usr/bin/env bash
# Installs the Debian 12 packages that building (and, with "all", testing) the agent needs.
#   install-packages.sh native   the native Linux build only
#   install-packages.sh all      both builds and every test suite
set -euo pipefail
what=${1:-native}
export DEBIAN_FRONTEND=noninteractive

packages=(g++ cmake ninja-build libcups2-dev googletest)
if [ "$what" = all ]; then
    packages+=(cups cups-client curl ca-certificates
               g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 libcups2
               chromium firefox-esr clang-19 libclang-rt-19-dev libbenchmark-dev
               xvfb xdotool imagemagick jq zip unzip systemd osslsigncode openssl)
    command -v node > /dev/null && command -v npm > /dev/null || packages+=(nodejs npm)
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" > /dev/null
