#!/usr/bin/env bash
# Builds Modeloom (optimised) and starts it. Arguments are passed to the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install.sh"
cmake --preset release -S "$here" >/dev/null
cmake --build "$here/build/release" --target modeloom modeloomctl
exec "$here/build/release/modeloom" "$@"
