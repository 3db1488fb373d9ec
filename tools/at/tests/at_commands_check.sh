#!/usr/bin/env bash
# docs/at-commands.md is what tools/at/at-commands.py makes of the command
# tables; and the check fails when a command leaves a table or the page.
# Usage: at_commands_check.sh REPO_ROOT
set -uo pipefail
top=$(realpath "$1")
gen="$top/tools/at/at-commands.py"
fail=0
"$gen" --root "$top" --check || fail=1

tmp=$(mktemp -d /tmp/at-commands-check.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# The page with one command's row taken out.
grep -v '^| `#M2MRUN` ' "$top/docs/at-commands.md" >"$tmp/page.md"
out=$("$gen" --root "$top" --doc "$tmp/page.md" --check) && { echo "the check passed a page without #M2MRUN"; fail=1; }
case "$out" in *"run tools/at/at-commands.py"*) ;; *) echo "no advice to regenerate: $out"; fail=1 ;; esac
# A tree whose tables lost a command: a registered one and a modem one.
mkdir -p "$tmp/tree/platform" "$tmp/tree/tools" "$tmp/tree/docs"
cp -r "$top/m2m" "$tmp/tree/m2m"
cp -r "$top/platform/modem" "$tmp/tree/platform/modem"
cp -r "$top/tools/at" "$tmp/tree/tools/at"
cp "$top/docs/at-commands.md" "$tmp/tree/docs/"
"$gen" --root "$tmp/tree" --check >/dev/null || { echo "the copied tree does not match the page"; fail=1; }
for c in 'm2m/at/at_cmux.cpp:"+CMUX"' 'platform/modem/modem_at_cmds.cpp:"+CSQ"'; do
  file=${c%%:*} name=${c#*:}
  cp "$top/$file" "$tmp/saved"
  grep -v -F "$name, " "$tmp/saved" >"$tmp/tree/$file"
  "$gen" --root "$tmp/tree" --check >"$tmp/out" && { echo "the check passed with $name gone from $file"; fail=1; }
  grep -q -F -- "-| \`${name//\"/}\`" "$tmp/out" || { echo "the diff does not name ${name//\"/}:"; cat "$tmp/out"; fail=1; }
  cp "$tmp/saved" "$tmp/tree/$file"
done
# A table of commands registered in a way the generator does not know is
# said, never skipped.
mkdir -p "$tmp/tree/m2m/newfeature"
printf 'const Row kRows[] = {{"#NEWCMD", handler}};\n' >"$tmp/tree/m2m/newfeature/new_at.cpp"
out=$("$gen" --root "$tmp/tree" --check 2>&1) && { echo "the check passed an unknown table"; fail=1; }
case "$out" in *"new_at.cpp"*"teach tools/at/at-commands.py"*) ;; *) echo "unknown table: $out"; fail=1 ;; esac
exit $fail
