# Keplo shell integration for PowerShell, dot-sourced after the user's
# profiles: reports the folder, each prompt, each command line and each
# command's end as escape sequences that Keplo reads from the terminal
# output. The user's prompt text still follows the reports.

if (-not $global:__KeploLoaded) {
    $global:__KeploLoaded = $true
    $global:__KeploRan = $false
    $global:__KeploPrompt = $function:prompt

    # A command line for the report: "\" doubled, ";" and every character
    # below 32 as \xHH.
    function global:__KeploEscape([string]$Text) {
        $sb = [System.Text.StringBuilder]::new()
        foreach ($c in $Text.ToCharArray()) {
            if ($c -eq [char]'\') { [void]$sb.Append('\\') }
            elseif ($c -eq [char]';') { [void]$sb.Append('\x3b') }
            elseif ([int]$c -lt 32) { [void]$sb.Append(('\x{0:x2}' -f [int]$c)) }
            else { [void]$sb.Append($c) }
        }
        $sb.ToString()
    }

    # The folder for a file: URL: "%", blank, "#", "?" and control
    # characters percent-encoded.
    function global:__KeploUrl([string]$Text) {
        $sb = [System.Text.StringBuilder]::new()
        foreach ($c in $Text.ToCharArray()) {
            if ($c -eq [char]'%' -or $c -eq [char]' ' -or $c -eq [char]'#' -or $c -eq [char]'?' -or [int]$c -lt 32) {
                [void]$sb.Append(('%{0:X2}' -f [int]$c))
            }
            else { [void]$sb.Append($c) }
        }
        $sb.ToString()
    }

    function global:prompt {
        $ok = $?
        $native = $global:LASTEXITCODE
        $e = [char]27
        $bel = [char]7
        $out = ''
        if ($global:__KeploRan) {
            $global:__KeploRan = $false
            $code = if ($ok) { 0 } elseif ($native) { $native } else { 1 }
            $out += "$e]133;D;$code$bel"
        }
        if ($PWD.Provider.Name -eq 'FileSystem') {
            $p = $PWD.ProviderPath -replace '\\', '/'
            if (-not $p.StartsWith('/')) { $p = '/' + $p }
            $out += "$e]7;file://$([System.Net.Dns]::GetHostName())$(__KeploUrl $p)$bel"
        }
        $out += "$e]133;A$bel"
        $global:LASTEXITCODE = $native
        $text = if ($global:__KeploPrompt) { & $global:__KeploPrompt } else { "PS $($PWD.Path)> " }
        $global:LASTEXITCODE = $native
        $out + ($text -join '')
    }

    # The line editor's line reading: the accepted line is reported before
    # it runs.
    if (Test-Path Function:\PSConsoleHostReadLine) {
        $global:__KeploReadLine = $function:PSConsoleHostReadLine
        function global:PSConsoleHostReadLine {
            $line = & $global:__KeploReadLine
            $global:__KeploRan = $true
            $e = [char]27
            $bel = [char]7
            [Console]::Write("$e]633;E;$(__KeploEscape $line)$bel$e]133;C$bel")
            $line
        }
    }
}
