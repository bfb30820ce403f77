# bash completion for stackgen: its options, the widths of --check, the
# ways of --rounding, the forms of --form, and file names for -o and the
# operands.

_stackgen() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    -o | --output)
      _filedir
      return
      ;;
    --check)
      # Only as --check=BITS: after a space a width would be read as a FILE.
      if $split; then
        COMPREPLY=($(compgen -W "$(seq 32 64)" -- "$cur"))
        return
      fi
      ;;
    --max-findings)
      return  # a count: nothing to offer
      ;;
    --rounding)
      COMPREPLY=($(compgen -W 'down zero either' -- "$cur"))
      return
      ;;
    --form)
      COMPREPLY=($(compgen -W 'block short table' -- "$cur"))
      return
      ;;
    --help | --version)
      return
      ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    # The options as --help lists them, read from the program itself: its
    # long ones, each short one, and an optional argument's "=" form.
    local options
    options="$(_parse_help "$1" | sort -u)
      $("$1" --help 2>/dev/null | sed -n 's/^  \(-[[:alnum:]]\), --.*/\1/p
        s/^ *\(--[[:alnum:]-]*\)\[=.*/\1=/p') --"
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    return
  fi
  _filedir
} &&
  complete -F _stackgen stackgen
