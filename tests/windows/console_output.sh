#!/bin/sh
# Console lines on Windows: Unicode on a console whatever its code page, UTF-8
# bytes when standard output is redirected. Runs the probe under Wine into a
# file, then on a pseudo-terminal, which Wine makes the program's console.
# Usage: console_output.sh WINE-RUN PROBE.exe
set -eu
run=$1
probe=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '\350\275\254\350\264\246 ok \342\234\223\n' >"$scratch/want"  # "转账 ok ✓"

"$run" "$probe" redirected >"$scratch/file" </dev/null
if ! cmp -s "$scratch/file" "$scratch/want"; then
  echo "redirected: expected the UTF-8 bytes of the line, got:"
  od -c "$scratch/file"
  exit 1
fi

LANG=C.UTF-8 script -qec "'$run' '$probe' console" /dev/null </dev/null >"$scratch/tty"
if ! grep -qF "$(cat "$scratch/want")" "$scratch/tty"; then
  echo "console: the line did not show, got:"
  od -c "$scratch/tty"
  exit 1
fi
echo "console and redirected output: 2 passed, 0 failed"
