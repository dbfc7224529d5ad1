#!/usr/bin/env bash
# Installs the station into a staging folder (DESTDIR) and runs it from there: the host finds
# the module in the station's library folder and the module the device library beside it, by
# paths relative to themselves; no installed file names the build folder.
#   install_layout_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "install layout: $*" >&2; exit 1; }

for component in station cvm testserver sim dev; do
  DESTDIR="$stage" cmake --install "$build" --component "$component" >/dev/null
done
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root="$stage$prefix"
module=$(find "$root/lib" -name libzoredod4.so)
[ -n "$module" ] || fail "no module installed"
[ -f "$(dirname "$module")/libcvm.so" ] || fail "the device library is not beside the module"

out=$("$root/bin/station" list --suite 2 --flags FullSet 2>&1) || fail "installed station list: $out"
echo "$out" | grep -q "ZOredoD4" || fail "installed station list: $out"
# Read whole before searching: grep -q would leave at the first match, and the station, still
# writing, would end on SIGPIPE, which pipefail takes as a failure.
loads=$(LD_DEBUG=files "$root/bin/station" list --suite 2 --flags FullSet 2>&1)
grep -q "file=$(dirname "$module")/libcvm.so" <<<"$loads" ||
  fail "the installed module did not load the installed device library"

for f in "$root/bin/station" "$root/bin/m5update" "$root/bin/testserver" "$root/bin/corvane-sim" "$module" \
         "$(dirname "$module")/libcvm.so"; do
  for entry in $(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr ':' ' '); do
    case "$entry" in '$ORIGIN'*) ;; *) fail "$f searches $entry" ;; esac
  done
done
if grep -rl -e "$(realpath "$build")" -e "$(realpath "$source_dir")" "$stage"; then
  fail "these installed files name the build or source folder"
fi
echo "install layout: station, module and device library found by relative paths"
