#!/bin/sh
# Installs what the agent needs, builds the agent and the test manager, and starts the agent: its
# window when there is a display; without one, the demo of scripts/demo.sh (the fleet manager on
# SQLite with two enrolled agents measuring a voice-like stream each way, one line per interval).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build --parallel "$(nproc)" --target NorvastelleRavidadIrerod testmanager
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec scripts/demo.sh build
fi
exec build/NorvastelleRavidadIrerod "$@"
