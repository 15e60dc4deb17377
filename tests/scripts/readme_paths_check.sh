#!/bin/sh
# The README's shell blocks call every program this tree builds, and every script it holds, by
# the path where it is (./build/release/tools/sim_rig/sim_rig, ./tools/busy.sh): none of them is
# on a reader's PATH, so a bare name fails as typed. A bare name is taken only where it is no
# program: a unit's name for systemctl and journalctl.
# Usage: readme_paths_check.sh SOURCE_DIR
set -eu
source=$1
fail() { echo "README paths check: $*" >&2; exit 1; }

# The programs: each folder of tools/ and examples/ builds one of its name (scripts keep theirs),
# the runtime's two, and the benchmarks.
programs="platform_runtime platform_runtime_console"
for entry in "$source"/tools/* "$source"/examples/*; do
  name=$(basename "$entry")
  [ "$name" = common ] || programs="$programs $name"
done
programs="$programs $(sed -n 's/.*qivra_bench(NAME \([a-z_0-9]*\).*/\1/p; s/.*add_executable(\(bench_[a-z_0-9]*\).*/\1/p' \
  "$source"/bench/*/CMakeLists.txt | tr '\n' ' ')"

bare=$(awk -v programs="$programs" '
  BEGIN { n = split(programs, list, " "); for (i = 1; i <= n; i++) program[list[i]] = 1 }
  /^```sh$/ { on = 1; next }
  /^```$/ { on = 0; next }
  on {
    line = $0
    sub(/(^|[ \t])#.*/, "", line)            # a comment
    gsub(/[;&|()$`"'"'"'<>]/, " ", line)      # shell punctuation between words
    n = split(line, word, /[ \t]+/)
    for (i = 1; i <= n; i++) {
      if (!(word[i] in program)) continue
      before = i > 1 ? word[i - 1] : ""
      if (before == "-u" || before == "--now" || before ~ /^(start|stop|restart|status)$/) continue
      printf "line %d: %s\n", FNR, $0
    }
  }' "$source/README.md")
[ -z "$bare" ] || fail "programs called by a bare name, not on a reader's PATH:
$bare"
echo "README paths check: ok"
