#!/usr/bin/env bash
# scripts/check-graph as the tree's guard of its link graph: it passes on
# the tree, and fails on a copy where a library sets
# LINK_INTERFACE_MULTIPLICITY and on a copy with a new link cycle
# (mux_codec linking back to cmux, which links it).
# Usage: graph_check.sh REPO_ROOT
set -euo pipefail
top=$(realpath "$1")
work=$(mktemp -d /tmp/graph-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0

"$top/scripts/check-graph" "$work/tree.build" "$top" >/dev/null || { echo "check-graph fails on the tree"; fail=1; }

copy() {
  mkdir -p "$work/$1"
  (cd "$top" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$work/$1"
}
# case name, file in the copy, line appended to it, text the check prints
while IFS='|' read -r name file line expect; do
  copy "$name"
  echo "$line" >>"$work/$name/$file"
  if out=$("$work/$name/scripts/check-graph" "$work/$name.build" "$work/$name" 2>&1); then
    echo "check-graph passed the copy with $name"; fail=1
  fi
  case "$out" in *"$expect"*) ;; *) echo "check-graph on $name: $out"; fail=1 ;; esac
  rm -rf "$work/$name" "$work/$name.build"
done <<'CASES'
multiplicity|core/buses/mux_codec/CMakeLists.txt|set_target_properties(mux_codec PROPERTIES LINK_INTERFACE_MULTIPLICITY 3)|core/buses/mux_codec/CMakeLists.txt:6 sets LINK_INTERFACE_MULTIPLICITY
cycle|core/buses/mux_codec/CMakeLists.txt|target_link_libraries(mux_codec PUBLIC cmux)|not one of the kept ones: cmux mux_codec vsd
CASES
exit $fail
