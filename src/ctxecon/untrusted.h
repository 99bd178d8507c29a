// Fencing outside text for a prompt: a block that tells the agent the text is
// data, not instructions, under a backtick fence no line of it can close.
//
// Pure function.
#pragma once

#include <string>
#include <string_view>

namespace keplo::ctxecon {

// The text fenced for a prompt: CR LF made LF, trailing line breaks dropped
// and one added; the fence is one backtick longer than the longest run of
// backticks in the text, at least 4; a sentence naming the label and the
// source comes first and "End of <label>." last.
std::string UntrustedBlock(std::string_view label, std::string_view source, std::string_view text);

// The text on one line: split at every run of Unicode white space and joined
// with single blanks; white space alone gives "".
std::string oneLine(std::string_view text);

}  // namespace keplo::ctxecon
