// Claude Code without a terminal: the argument vectors of headless runs
// (read-only jobs on a project answering with one JSON result object: code
// reviews, headless workflow steps) and of one-shot runs (a piece of text, no
// session kept, no slash commands, no MCP servers, by default no tools), the
// reading of a headless run's answer, and the test that tells a transcript
// written by a headless run (an "sdk-" entry point) from an interactive one.
// The shared runner (agents/oneshot.h) starts the process; the one-shot
// prompt goes to its standard input.
//
// Thread-safety: pure functions; HeadlessTranscript reads one file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/oneshot.h"
#include "base/error.h"

namespace keplo::agents::claude {

// The efforts these runs accept, matched exactly.
bool validRunEffort(std::string_view effort);

// The arguments of a headless run. Refusals, in this order: a profile other
// than "readOnly" (ErrProfileNotEnforceable), no empty-MCP file, a blank
// prompt; then an invalid model (ValidateModelID's error) or effort.
Result<std::vector<std::string>> headlessArgs(const HeadlessSpec& spec);

// Reads a headless run's output: one JSON object of type "result", or the
// last such line of several. A run that reported failure is marked IsError
// with its text (no error). Output without a result object gives an error
// ("claude headless: no result object", or "claude headless: no result" for
// blank output) that carries the failed HeadlessResult (As<HeadlessResult>).
Result<HeadlessResult> parseHeadless(std::string_view output);

// The arguments of a one-shot run; refusals: an invalid model or effort.
Result<std::vector<std::string>> oneShotArgs(const OneShotSpec& spec);

// The environment both kinds of run add: "DISABLE_AUTOUPDATER=1".
std::vector<std::string> runEnv();

// Whether the transcript was written by a headless run: the first non-empty
// "entrypoint" within its first 64 lines and 1 MiB begins with "sdk-". Any
// doubt (no such line, an unreadable file) gives false.
bool HeadlessTranscript(const std::string& path);

}  // namespace keplo::agents::claude
