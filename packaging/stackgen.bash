# bash completion for stackgen: its options, the widths of --check, the
# ways of --rounding, and file names for -o and the operands.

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
    --help | --version)
      return
      ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--check --check= --max-findings= --rounding= --short
      --output= -o --help --version --' -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    return
  fi
  _filedir
} &&
  complete -F _stackgen stackgen
