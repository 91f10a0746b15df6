#!/bin/sh
# Installs the SDK test clients into tests/node/node_modules; running it again is harmless.
set -eu
cd "$(dirname "$0")"
if ! command -v npm >/dev/null 2>&1; then
    echo "npm not found; the SDK client tests will be skipped" >&2
    exit 0
fi
npm install --no-audit --no-fund
