#!/usr/bin/env bash
# The README's promises, checked as a new user would meet them:
#  - every link in README.md, docs/*.md and the folders' READMEs resolves
#    inside the repository;
#  - the control-socket example runs as written (socat, one line in, one
#    JSON line out) against a booted image, and "shutdown" ends it with 0;
#  - the diagnostic-port example runs as written against the address the
#    image prints, with the message database of the build under test;
#  - the README's code blocks as a user follows them (readme_walk.py);
#  - scripts/check-readme: the not-built list and the start-up table's
#    placeholder rows name the same folders, and the Layout section names
#    every folder;
#  - scripts/check-map: docs/architecture.md stays a map (size, line length,
#    every folder named, the READMEs linked), and fails on pages that are not.
# Usage: readme_check.sh REPO_ROOT APPSIMAGE
# (the build's message database sits at the top of APPSIMAGE's build tree)
set -euo pipefail
top=$(realpath "$1") appsimage=$(realpath "$2")
msgdb=$(realpath -m "$(dirname "$appsimage")/../../appsimage.msgdb.json")
fail=0

# The not-built list and the placeholder rows, both ways; the Layout
# section against the folders.
"$top/scripts/check-readme" || fail=1

# The architecture page stays a map; and the map check fails on a page that
# is too long, has an overlong line, or leaves a folder unnamed.
"$top/scripts/check-map" || fail=1
bad=$(mktemp -d /tmp/readme-check-map.XXXXXX)
map="$top/docs/architecture.md"
{ cat "$map"; printf '%0301d\n' 0; } >"$bad/long.md"
{ cat "$map"; head -c 30000 /dev/zero | tr '\0' x | fold -w 100; } >"$bad/big.md"
sed 's#`image/in_process`#in_process#' "$map" >"$bad/unnamed.md"
for c in long:'characters long' big:'bytes (the bound' unnamed:'does not name the folder image/in_process'; do
  out=$("$top/scripts/check-map" "$bad/${c%%:*}.md") && { echo "check-map passed ${c%%:*}.md"; fail=1; }
  case "$out" in *"${c#*:}"*) ;; *) echo "check-map on ${c%%:*}.md: $out"; fail=1 ;; esac
done
rm -rf "$bad"

for md in "$top"/README.md "$top"/docs/*.md $(find "$top" -mindepth 2 -name README.md -not -path "$top/build*" -not -path "$top/.git/*"); do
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
# The diagnostic-port example, as the README writes it, with the address
# the image printed and this build's message database.
# The line comes once the host model has enumerated the device.
diag=
for _ in $(seq 1 200); do
  diag=$(sed -n 's/^appsimage: diag //p' out.txt)
  [ -n "$diag" ] && break
  sleep 0.05
done
example=$(grep -m1 -E '^ +\$ tools/diag/diag_tool.py ' "$top/README.md" | sed -E 's/^ +\$ //') || true
if [ -z "$diag" ]; then
  echo "appsimage printed no diag line"; cat out.txt; fail=1
elif [ -z "$example" ]; then
  echo "README.md: no diag_tool.py example"; fail=1
elif [ ! -f "$msgdb" ]; then
  echo "no message database at $msgdb"; fail=1
else
  example=${example//build\/run\/appsimage.msgdb.json/$msgdb}
  example=${example//127.0.0.1:PORT/$diag}
  answer=$(cd "$top" && timeout 60 bash -c "$example" 2>&1) || { echo "$example: failed"; fail=1; }
  case "$answer" in
    *version*) ;;
    *) echo "$example answered: $answer"; fail=1 ;;
  esac
fi
# The README's code blocks, walked as a user follows them (AT on UART1,
# the SDK from outside the tree, an application installed and run).
uart1=$(sed -n 's/^appsimage: UART1 //p' out.txt)
build=$(realpath "$(dirname "$appsimage")/../..")
timeout 150 "$top/tests/system/readme_walk.py" "$top" "$build" "$appsimage" "$uart1" || { echo "readme_walk.py failed"; fail=1; }
reply=$(printf 'shutdown\n' | socat - UNIX-CONNECT:state/control.sock) || true
case "$reply" in
  '{"ok":true,"shutdown":"requested"}') ;;
  *) echo "shutdown answered: $reply"; fail=1 ;;
esac
code=0
wait "$pid" || code=$?
[ "$code" -eq 0 ] || { echo "appsimage exited $code"; cat err.txt; fail=1; }
exit $fail
