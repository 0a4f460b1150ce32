# bash completion for bootleaf-pack. Installed as bash-completion/completions/bootleaf-pack; for
# a try, source this file.

_bootleaf_pack() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -m|--method)
      COMPREPLY=($(compgen -W "RLE LZH LH5" -- "$cur"))
      return ;;
    -o|--output|--stub|--texts|--archive|--data|--info|--check|--carve)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    -C|--directory)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
  esac
  # The files of --files below -C DIR, when one is given.
  local i dir=
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -C || ${COMP_WORDS[i]} == --directory ]] && dir=${COMP_WORDS[i+1]}
  done
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "-h --help --version -o --output --stub --texts --archive --files
                             -C --directory -r -m --method -j --jobs --data --no-terminal
                             --info --check --carve -q --quiet --force" -- "$cur"))
    return
  fi
  if [[ -n $dir && $cur != /* ]]; then
    COMPREPLY=($(cd "$dir" 2>/dev/null && compgen -f -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
} &&
  complete -o filenames -F _bootleaf_pack bootleaf-pack
