# bash completion for bootleaf-pack. Installed as bash-completion/completions/bootleaf-pack; for
# a try, source this file.

_bootleaf_pack() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -m|--method)
      COMPREPLY=($(compgen -W "RLE LZH LH5" -- "$cur"))
      return ;;
    -o|--output|--stub|--texts|--archive|--data|--info|--carve)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "-h --help --version -o --output --stub --texts --archive --files
                             -r -m --method -j --jobs --data --info --carve -q --quiet
                             --force" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
} &&
  complete -o filenames -F _bootleaf_pack bootleaf-pack
