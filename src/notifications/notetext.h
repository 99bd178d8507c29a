// Czech texts of notifications. Sources write notification texts in
// English; the hub translates only what it shows natively (a notification's
// body and subtitle) when the page's language is Czech. A table of 75 rules
// maps English templates with {placeholders} to Czech ones, choosing Czech
// plural forms for counts; a text that no rule matches stays English.
//
// Thread-safety: the table is constant; its patterns are compiled once, on
// the first translation, under a one-time guard. Every function may run on
// any thread at the same time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace keplo::notifications {

// The text in Czech, or unchanged when no rule matches it.
std::string noteTextCs(std::string_view text);
// The code-review form "Code review ready · N findings (…)" in Czech, and
// whether the text had that form.
std::pair<std::string, bool> reviewReadyCs(std::string_view text);
// One counted phrase in Czech: the rule whose English template is tmpl, in
// the plural form for n; n in decimal when there is no such rule.
std::string pluralCs(std::string_view tmpl, int64_t n);
// Puts values into a template in one pass: every {name} becomes its value;
// a {name} without a value stays as written, and a value is never itself
// searched for placeholders.
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string, std::less<>>& values);

}  // namespace keplo::notifications
