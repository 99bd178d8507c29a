// Ticket text conversions: Jira's document format (ADF) and rendered HTML to
// Markdown, Markdown to ADF, and the Markdown formatting helpers and the
// field cap both Markdown writers share.
//
// Texts are UTF-8 byte strings; lengths count bytes and invalid bytes pass
// through unchanged. White space is Unicode White_Space (the no-break space
// included). Every function is pure, never fails and is thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace keplo::connectors::markup {

// The field cap: a converted text of at most this many bytes is unchanged.
inline constexpr size_t kFieldLimit = 524288;
// Where a longer text is cut: the limit less room for a closing fence of up
// to 64 backticks and the note.
inline constexpr size_t kCutPoint = kFieldLimit - 119;
// The furthest a cut moves back to end on a line end.
inline constexpr size_t kCutLookBack = 4096;
// A fence left open with a longer backtick run is cut away, not closed.
inline constexpr size_t kLongestClosingFence = 64;
// Appended after two line feeds to a cut text.
inline constexpr std::string_view kCutNote = "\u2026 cut: open the ticket in the tracker for the rest";

// The words of s joined by single spaces.
std::string oneLine(std::string_view s);
// The trimmed text between two copies of delim, its leading and trailing
// white space kept outside them; white space only comes back unchanged.
std::string wrapKeepSpace(std::string_view s, std::string_view delim);
// s as an inline code span that s cannot close early.
std::string codeSpan(std::string_view s);
// A fenced code block with the one-line language as info string.
std::string codeFence(std::string_view lang, std::string_view code);
// s as a block quote ("> " lines, ">" for empty ones).
std::string quote(std::string_view s);
// prefix before the first line; later non-empty lines indented by its width.
std::string indentRest(std::string_view s, std::string_view prefix);
// s limited to kFieldLimit bytes: cut near a line end, an open fence closed
// (or removed when its run is too long), the note appended. A text within the
// limit is returned as it was passed in, without a copy.
std::string capField(std::string s);

// A code fence still open at the end of a text: its backtick run and the
// byte offset of the line that opened it.
struct OpenFence {
  std::string run;
  size_t offset = 0;
};
std::optional<OpenFence> openFence(std::string_view s);

// The Markdown of one ADF field value (its raw JSON) and whether anything
// was rendered only as plain text or left out.
struct ADFResult {
  std::string markdown;
  bool lossy = false;
};
ADFResult ADFToMarkdown(std::string_view raw);
// The same for a value already parsed (null: empty, not lossy).
ADFResult ADFValueToMarkdown(const nlohmann::json& value);

// The compact JSON of the ADF document of a Markdown text: paragraphs, flat
// bullet and numbered lists, fenced code, and bold, code and link marks.
std::string MarkdownToADF(std::string_view md);

// The Markdown of an HTML fragment (parsed in the context of a body element);
// input nested beyond the parser's limit comes back as the trimmed raw text.
std::string HTMLToMarkdown(std::string_view html);

}  // namespace keplo::connectors::markup
