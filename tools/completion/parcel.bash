# bash completion for parcel. Installed as bash-completion/completions/parcel; for a try, source
# this file.

_parcel() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="a d l p t x encode decode"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  case $prev in
    -m|--method)
      case $command in
        encode|decode) COMPREPLY=($(compgen -W "RLE LZH LH5" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "NON RLE LZH LH5" -- "$cur")) ;;
      esac
      return ;;
    -d|-C|--directory)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    -k|--key|-s|--size|--exclude)
      return ;;
  esac

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "-h --help --version -q --quiet -v --verbose" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  if [[ $cur == -* ]]; then
    local options="-h --help -q --quiet -v --verbose"
    case $command in
      a) options+=" -m --method -j --jobs -k --key -r --recursive -n --new --exclude" ;;
      x) options+=" -d -C --directory -k --key -f --overwrite --skip-existing -p
                    --make-directories --absolute-names --links --exclude --name-charset
                    -j --jobs" ;;
      p|t) options+=" -k --key --name-charset -j --jobs" ;;
      l) options+=" -b --bare --name-charset" ;;
      encode) options+=" -m --method -j --jobs" ;;
      decode) options+=" -m --method -s --size" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  # The archive, then files to add (a) or member names (d, l, p, t, x).
  local archive="" j
  for ((j = i + 1; j < cword; j++)); do
    case ${words[j]} in
      -m|--method|-j|--jobs|-d|-C|--directory|-k|--key|-s|--size|--exclude|--name-charset) ((j++)) ;;
      -*) ;;
      *) archive=${words[j]}; break ;;
    esac
  done
  if [[ -n $archive && $command == [dlptx] && -f $archive ]]; then
    # The members, one a line from the bare listing, that begin with what was typed in any
    # letter case, as the names take them.
    local IFS=$'\n' name typed=${cur,,}
    typed=${typed//\\//}
    COMPREPLY=()
    while IFS= read -r name; do
      [[ ${name,,} == "$typed"* ]] && COMPREPLY+=("$name")
    done < <(parcel l -b "$archive" 2>/dev/null)
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
  if declare -F _filedir >/dev/null; then _filedir; fi
} &&
  complete -F _parcel parcel
