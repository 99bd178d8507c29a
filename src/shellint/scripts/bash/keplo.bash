# Keplo shell integration for bash, loaded with --rcfile in place of the
# usual start-up files. It reads those files itself, then reports the folder,
# each prompt and each command line as escape sequences that Keplo reads
# from the terminal output. Nothing here changes the user's own files.

if [[ -z "${__keplo_loaded-}" ]]; then
__keplo_loaded=1

# What bash reads without --rcfile.
if [[ -n "${KEPLO_BASH_LOGIN-}" ]]; then
  unset KEPLO_BASH_LOGIN
  [[ -r /etc/profile ]] && . /etc/profile
  for __keplo_f in "$HOME/.bash_profile" "$HOME/.bash_login" "$HOME/.profile"; do
    if [[ -f "$__keplo_f" ]]; then
      [[ -r "$__keplo_f" ]] && . "$__keplo_f"
      break
    fi
  done
  unset __keplo_f
else
  [[ -r /etc/bash.bashrc ]] && . /etc/bash.bashrc
  [[ -r "$HOME/.bashrc" ]] && . "$HOME/.bashrc"
fi

# The folder for a file: URL: "%", blank, "#", "?" and control characters
# percent-encoded. Sets __keplo_out.
__keplo_url() {
  local p=$1 out='' c i
  if [[ $p == *[%\ \#\?[:cntrl:]]* ]]; then
    for ((i = 0; i < ${#p}; i++)); do
      c=${p:i:1}
      case $c in
        [%\ \#\?[:cntrl:]]) printf -v c '%%%02X' "'$c" ;;
      esac
      out+=$c
    done
    p=$out
  fi
  __keplo_out=$p
}

# A command line for the report: "\" doubled, ";" and control characters
# as \xHH. Sets __keplo_out.
__keplo_escape() {
  local s=$1 out='' c i
  if [[ $s == *[\\\;$'\n\r\e\a']* ]]; then
    for ((i = 0; i < ${#s}; i++)); do
      c=${s:i:1}
      case $c in
        \\) c='\\' ;;
        \;) c='\x3b' ;;
        $'\n') c='\x0a' ;;
        $'\r') c='\x0d' ;;
        $'\e') c='\x1b' ;;
        $'\a') c='\x07' ;;
      esac
      out+=$c
    done
    s=$out
  fi
  __keplo_out=$s
}

__keplo_ran=''       # a command was reported since the last prompt
__keplo_armed=''     # the next simple command is the first after a prompt
__keplo_inprompt=''  # the prompt function runs
__keplo_hist=''      # the history number last seen

__keplo_histnum() {
  local h
  h=$(HISTTIMEFORMAT='' builtin history 1)
  h=${h#"${h%%[![:space:]]*}"}
  __keplo_out=${h%%[!0-9]*}
  __keplo_line=${h#"$__keplo_out"}
  __keplo_line=${__keplo_line#"${__keplo_line%%[![:space:]]*}"}
  [[ ${__keplo_line:0:1} == '*' ]] && __keplo_line=${__keplo_line:1}
  return 0
}

__keplo_exit() { return "$1"; }

__keplo_prompt() {
  local __keplo_code=$? __keplo_c
  __keplo_inprompt=1
  if [[ -n $__keplo_ran ]]; then
    __keplo_ran=''
    builtin printf '\e]133;D;%s\a' "$__keplo_code"
  fi
  __keplo_url "$PWD"
  builtin printf '\e]7;file://%s%s\a\e]133;A\a' "${HOSTNAME-}" "$__keplo_out"
  # The user's own prompt commands, each seeing the last exit code.
  for __keplo_c in "${__keplo_user_pc[@]}"; do
    [[ -z $__keplo_c ]] && continue
    __keplo_exit "$__keplo_code"
    eval "$__keplo_c"
  done
  __keplo_inprompt=''
  __keplo_armed=1
  return "$__keplo_code"
}

__keplo_preexec() {
  [[ -z $__keplo_armed || -n $__keplo_inprompt || -n ${COMP_LINE-} ]] && return
  [[ $BASH_COMMAND == __keplo_prompt* ]] && return
  __keplo_armed=''
  local line=$BASH_COMMAND
  __keplo_histnum
  if [[ -n $__keplo_out && $__keplo_out != "$__keplo_hist" ]]; then
    if [[ -n $__keplo_hist ]]; then line=$__keplo_line; fi
    __keplo_hist=$__keplo_out
  fi
  __keplo_escape "$line"
  builtin printf '\e]633;E;%s\a\e]133;C\a' "$__keplo_out"
  __keplo_ran=1
}

# Take over PROMPT_COMMAND (a string or, in newer bash, an array).
if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
  __keplo_user_pc=("${PROMPT_COMMAND[@]}")
else
  __keplo_user_pc=("${PROMPT_COMMAND-}")
fi
unset PROMPT_COMMAND
PROMPT_COMMAND=__keplo_prompt

# Command lines come from a DEBUG trap; one the user set already is kept,
# and then only the folder and the prompt are reported.
if [[ -z "$(trap -p DEBUG)" ]]; then
  __keplo_histnum
  __keplo_hist=${__keplo_out:-0}
  trap '__keplo_preexec' DEBUG
fi
fi
