#!/usr/bin/env bash
# Runs a command (a Windows program through wine, or a script that calls wine) in the Wine
# environment of wine-env.sh, as it is when the command runs: the exported WINEPREFIX if there
# is one, else the build tree's prefix.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/cmake/wine-env.sh"
exec "$@"
