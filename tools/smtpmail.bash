# bash completion for the smtpmail command; installed as
# share/bash-completion/completions/smtpmail, where bash-completion loads it on first use.

_smtpmail() {
  local cur prev command
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  command=${COMP_WORDS[1]}

  local common="--trace --quiet --help --version"
  local mail="--settings --from --to --subject --body --body-file --attach --type"

  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "send write send-file help --help --version" -- "$cur"))
    return
  fi

  # The value of the option before the cursor.
  case "$prev" in
    --type)
      COMPREPLY=($(compgen -W "text binary png" -- "$cur"))
      return ;;
    --settings|-c|--body-file|--attach|-a)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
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
    help)      COMPREPLY=($(compgen -W "send write send-file" -- "$cur")) ;;
  esac
}
complete -F _smtpmail smtpmail
