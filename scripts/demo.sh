#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the example guest, and runs the guest.
#   bash scripts/demo.sh                build in ./build
# BUILD_DIR overrides the folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

dir="${BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qormonitorguestapi qor_example_guest

echo "== built $dir/libqormonitorguestapi.so; exported functions:"
nm -D --defined-only "$dir/libqormonitorguestapi.so" | awk '$2 == "T" { print "   " $3 }'
echo "== running the example guest"
"$dir/examples/qor_example_guest"
