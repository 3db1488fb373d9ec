#!/usr/bin/env bash
# The README's promises, checked as a new user would meet them:
#  - every link in README.md and docs/*.md resolves inside the repository;
#  - the control-socket example runs as written (socat, one line in, one
#    JSON line out) against a booted image, and "shutdown" ends it with 0.
# Usage: readme_check.sh REPO_ROOT APPSIMAGE
set -euo pipefail
top=$(realpath "$1") appsimage=$(realpath "$2")
fail=0

for md in "$top"/README.md "$top"/docs/*.md; do
  [ -f "$md" ] || continue
  dir=$(dirname "$md")
  while IFS= read -r target; do
    case "$target" in
      http://*|https://*|mailto:*|\#*) continue ;;
    esac
    path=${target%%#*}
    resolved=$(realpath -m "$dir/$path")
    case "$resolved" in
      "$top"/*) ;;
      *) echo "$md: link leaves the repository: $target"; fail=1; continue ;;
    esac
    [ -e "$resolved" ] || { echo "$md: broken link: $target"; fail=1; }
  done < <(grep -oE '\]\([^)]+\)' "$md" | sed -E 's/^\]\((.*)\)$/\1/')
  if grep -n '\.\./shared' "$md"; then
    echo "$md: points outside the repository"; fail=1
  fi
done

command -v socat >/dev/null || { echo "socat missing: scripts/deps installs it"; exit 1; }
state=$(mktemp -d /tmp/readme-check.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; cd /; rm -rf "$state"' EXIT
cd "$state"
"$appsimage" --state state >out.txt 2>err.txt &
pid=$!
for _ in $(seq 1 600); do
  [ -S state/control.sock ] && break
  sleep 0.05
done
# The README's example, as written, until start-up has completed (the
# power key is only taken once every start-up group has run).
reply=
for _ in $(seq 1 300); do
  reply=$(printf 'status\n' | socat - UNIX-CONNECT:state/control.sock) || true
  case "$reply" in *'"all_groups_done":true'*) break ;; esac
  sleep 0.1
done
case "$reply" in
  '{"ok":true,'*'"all_groups_done":true'*) ;;
  *) echo "status answered: $reply"; cat out.txt err.txt; fail=1 ;;
esac
reply=$(printf 'shutdown\n' | socat - UNIX-CONNECT:state/control.sock) || true
case "$reply" in
  '{"ok":true,"shutdown":"requested"}') ;;
  *) echo "shutdown answered: $reply"; fail=1 ;;
esac
code=0
wait "$pid" || code=$?
[ "$code" -eq 0 ] || { echo "appsimage exited $code"; cat err.txt; fail=1; }
exit $fail
