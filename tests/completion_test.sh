#!/usr/bin/env bash
# The bash completion as built (stackgen.bash, its options written in from
# the program's list), driven as bash-completion drives it: options, the
# widths of --check, the ways of --rounding, the forms of --form, and file
# names. Skips (77) where bash-completion is not installed.
#   tests/completion_test.sh COMPLETION-SCRIPT
set -u
framework=/usr/share/bash-completion/bash_completion
if [ ! -r "$framework" ]; then
  echo "bash-completion is not installed: skipped"
  exit 77
fi
# shellcheck source=/dev/null
source "$framework"
# shellcheck source=/dev/null
source "$1"
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
touch a.in b.in c.prog

failures=0
# expect WANT WORD...: completing the last WORD of "stackgen WORD..." offers
# WANT, the candidates sorted and joined by spaces. Words are split as
# bash splits them, with = a word of its own.
expect() {
  local want=$1
  shift
  COMP_WORDS=(stackgen "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_LINE=${COMP_LINE// = /=}
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _stackgen stackgen "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$want" ]; then
    echo "FAIL: stackgen $*: got '$got', want '$want'"
    failures=$((failures + 1))
  fi
}

expect '--check --check=' --ch
expect '--help' --he
expect '--max-findings=' --max-f
expect '-o' -o
expect '--output=' --out
expect '32 33 34 35 36 37 38 39' --check = 3
expect '64' --check = 64
expect '' --max-findings = ''
expect '--rounding=' --ro
expect '--short' --sh
expect 'down' --rounding = d
expect 'down either zero' --rounding = ''
expect '--form=' --fo
expect 'block' --form = b
expect 'table' --form = t
expect 'a.in b.in c.prog' ''
expect 'a.in b.in c.prog' -o ''
expect 'c.prog' --output = c
expect 'a.in b.in c.prog' --check ''  # a width after a space would be a FILE
expect 'b.in' --check = 40 -o c.prog b
expect '' --help ''  # nothing follows the end of the options
expect 'a.in b.in c.prog' --short ''
expect '--version' --v
expect '--all-notes' --a

complete -p stackgen
if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "completion: every case offered what it should"
