// The package's own steps, shared between its files and reached by its tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/body.h"

namespace keplo::templates {

// A value shown in a message: its first n code points and "…" when longer.
std::string Shown(std::string_view s, int n = 30);
// Valid UTF-8 without carriage return, line feed or NUL.
bool isOneLine(std::string_view s);
// The text with surrounding Unicode white space removed.
std::string Trim(std::string_view s);
// Wraps a check's message in ErrInvalid ("invalid template: <message>").
Error Invalid(std::string message);

// ---- Categories ----
Error validPlacement(std::string_view category, std::string_view subcategory);

// ---- Catalog ----
// Trims entries and drops empty ones; with lower, also lower-cases them and
// drops repeats (first kept).
std::vector<std::string> cleanList(const std::vector<std::string>& list, bool lower);
// Cleaned, parsed requirements in their canonical text, repeats dropped.
std::vector<std::string> canonicalRequirements(const std::vector<std::string>& list);
// Normalises the whole catalog section in place.
void normalizeCatalog(TemplateCatalog& c);
Error validateCatalog(const TemplateCatalog& c);

// ---- Guide ----
struct segment {
  std::string lit;
  std::string name;
  friend bool operator==(const segment&, const segment&) = default;
};
Result<std::vector<segment>> parseText(std::string_view text);
Error checkAgentVars(std::string_view label, std::string_view text);
void normalizeV3(Body& b);
Error validateV3(const Body& b);
Error validateGuide(const List<TemplateQuestion>& guide);
// The text that stands for an unanswered question.
extern const std::string_view kUnanswered;

// ---- Rendering ----
Result<std::string> answerText(const std::vector<std::string>& answers, const TemplateQuestion& q);
Result<std::string> fill(std::string_view text, const Variables& vars);
std::string fillAgentVars(std::string_view text, const Variables& vars);
std::string oneLine(std::string_view text);

// ---- Conditions ----
std::vector<std::string> trimmed(const std::vector<std::string>& list);
Error validateWhen(const Body& b);

// ---- Roles ----
Error validateRole(int position, const TemplateSession& s);

// ---- Workflow ----
Error validateWorkflow(const Body& b);
// "step <id>: <message>", wrapped in ErrInvalid.
Error stepErr(const TemplateWorkflowStep& s, std::string message);

// ---- Featured ----
// The id slug of a featured file's path: base name without ".json", after its first "-".
std::string featuredSlug(std::string_view path);

}  // namespace keplo::templates
