# Keplo shell integration for fish, loaded with --init-command after the
# user's configuration: reports the folder, each prompt, each command line
# and each command's end as escape sequences that Keplo reads from the
# terminal output.

if not set -q __keplo_loaded
    set -g __keplo_loaded 1

    # A command line for the report: "\" doubled, ";" and control
    # characters as \xHH, several lines joined by an escaped line feed.
    function __keplo_escape
        string replace -a -- '\\' '\\\\' $argv[1] \
            | string replace -a -- ';' '\\x3b' \
            | string replace -a -- \e '\\x1b' \
            | string replace -a -- \a '\\x07' \
            | string join -- '\\x0a'
    end

    function __keplo_postexec --on-event fish_postexec
        set -l code $status
        printf '\e]133;D;%s\a' $code
    end

    function __keplo_prompt --on-event fish_prompt
        printf '\e]7;file://%s%s\a\e]133;A\a' $hostname (string escape --style=url -- $PWD)
    end

    function __keplo_preexec --on-event fish_preexec
        printf '\e]633;E;%s\a\e]133;C\a' (__keplo_escape $argv[1])
    end
end
