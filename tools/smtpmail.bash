# bash completion for the smtpmail command; installed as
# share/bash-completion/completions/smtpmail, where bash-completion loads it on first use.

_smtpmail() {
  local cur prev command i
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}

  local common="--trace --quiet --help --version"
  local mail="--settings --from --to --subject --body --body-file --attach --type"

  # The command: the first word that is no option (-v and -q may stand before it).
  command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      -v|-q|--trace|--quiet) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [ -z "$command" ]; then
    COMPREPLY=($(compgen -W "send write send-file sendmail queue help --help --version --trace --quiet" -- "$cur"))
    return
  fi

  # The option whose value is under the cursor: the word before it, or the option joined to the
  # value by '=' (bash splits "--settings=sm" into "--settings", "=", "sm" where '=' breaks words;
  # elsewhere the word stays whole and the reply must keep the option in front).
  local option=$prev value=$cur joined=
  if [ "$cur" = "=" ]; then
    value=
  elif [ "$prev" = "=" ] && [ "$COMP_CWORD" -ge 2 ]; then
    option=${COMP_WORDS[COMP_CWORD-2]}
  elif [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    value=${cur#*=}
    joined="$option="
  fi
  case "$option" in
    --type)
      COMPREPLY=($(compgen -P "$joined" -W "text binary png" -- "$value"))
      return ;;
    --settings|-c|--body-file|--attach|-a)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -P "$joined" -f -- "$value"))
      return ;;
    --from|-f|--to|-t|--subject|-s|--body|--content)
      return ;;
  esac

  case "$command" in
    send)      COMPREPLY=($(compgen -W "$mail $common" -- "$cur")) ;;
    write)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$mail --content $common" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
    send-file)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--delete-attachment $common" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
    sendmail)  COMPREPLY=($(compgen -W "-t -i -f -F -N -R -V -C -q -bp -v" -- "$cur")) ;;
    queue)     COMPREPLY=($(compgen -W "-C" -- "$cur")) ;;
    help)      COMPREPLY=($(compgen -W "send write send-file" -- "$cur")) ;;
  esac
}
complete -F _smtpmail smtpmail
