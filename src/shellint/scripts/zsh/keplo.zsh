# Keplo shell integration for zsh: reports the folder, each prompt and each
# command line as escape sequences that Keplo reads from the terminal output.

[[ -n ${__keplo_loaded-} ]] && return
typeset -g __keplo_loaded=1
typeset -g __keplo_ran=''

# The folder for a file: URL: "%", blank, "#", "?" and control characters
# percent-encoded. Sets REPLY.
__keplo_url() {
  emulate -L zsh
  local p=$1 out='' c
  if [[ $p == *[%\ \#\?[:cntrl:]]* ]]; then
    for c in ${(s::)p}; do
      if [[ $c == [%\ \#\?[:cntrl:]] ]]; then
        out+=$(builtin printf '%%%02X' "'$c")
      else
        out+=$c
      fi
    done
    p=$out
  fi
  REPLY=$p
}

# A command line for the report: "\" doubled, ";" and control characters as
# \xHH. Sets REPLY.
__keplo_escape() {
  emulate -L zsh
  local s=$1
  s=${s//\\/\\\\}
  s=${s//;/\\x3b}
  s=${s//$'\n'/\\x0a}
  s=${s//$'\r'/\\x0d}
  s=${s//$'\e'/\\x1b}
  s=${s//$'\a'/\\x07}
  REPLY=$s
}

__keplo_precmd() {
  local code=$?
  if [[ -n $__keplo_ran ]]; then
    __keplo_ran=''
    builtin printf '\e]133;D;%s\a' $code
  fi
  local REPLY
  __keplo_url $PWD
  builtin printf '\e]7;file://%s%s\a\e]133;A\a' "$HOST" "$REPLY"
  return $code
}

__keplo_preexec() {
  local REPLY
  __keplo_escape "${1:-$2}"
  builtin printf '\e]633;E;%s\a\e]133;C\a' "$REPLY"
  __keplo_ran=1
}

# First in the hook lists, so that the exit code is read before other hooks.
typeset -ga precmd_functions preexec_functions
precmd_functions=(__keplo_precmd ${precmd_functions:#__keplo_precmd})
preexec_functions=(__keplo_preexec ${preexec_functions:#__keplo_preexec})
