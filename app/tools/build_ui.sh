#!/bin/sh
# Runs the front end's build under the shared dist/ lock. A failing front-end build is reported
# but does not stop the C++ build: the embed step then takes what dist/ holds, or the placeholder.
#   build_ui.sh <lock file> <npm> <ui folder> <stamp>
lock=$1 npm=$2 ui=$3 stamp=$4
mkdir -p "$(dirname "$lock")"
if ! (cd "$ui" && flock "$lock" "$npm" run build); then
  echo "[embed] WARNING: the front-end build failed; embedding the previous dist/ or the placeholder" >&2
fi
touch "$stamp"
