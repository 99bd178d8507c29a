// Refining text and suggesting templates: the requests and results the page
// sends and gets, the prompts, and the lenient reading of the agent's
// answers.
//
// Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "templates/body.h"

namespace keplo::core::assistant {

// ---- Requests and results of the page

struct RefineTextRequest {
  std::string text;
  std::string template_;
  std::string question;
  std::string help;
  std::string lang;
  std::string requestId;
};
KEPLO_RECORD(RefineTextRequest, (), (text, template_, question, help, lang, requestId));

struct RefineTextResult {
  std::string text;
  std::string agent;
  std::string model;
  int64_t durationMs = 0;
};
KEPLO_RECORD(RefineTextResult, (), (text, agent, model, durationMs));

struct SuggestTemplatesRequest {
  std::string needs;
  std::string lang;
  std::string requestId;
};
KEPLO_RECORD(SuggestTemplatesRequest, (), (needs, lang, requestId));

struct TemplateSuggestion {
  std::string templateId;
  std::string why;
};
KEPLO_RECORD(TemplateSuggestion, (), (templateId, why));

struct TemplateSuggestions {
  json::List<TemplateSuggestion> suggestions = json::List<TemplateSuggestion>::Empty();
  std::string agent;
  std::string model;
  int64_t durationMs = 0;
};
KEPLO_RECORD(TemplateSuggestions, (), (suggestions, agent, model, durationMs));

struct SuggestTemplateAnswersRequest {
  std::string templateId;
  std::string needs;
  std::string lang;  // accepted, not used
  std::string requestId;
};
KEPLO_RECORD(SuggestTemplateAnswersRequest, (), (templateId, needs, lang, requestId));

struct TemplateAnswersSuggestion {
  json::Map<std::string, json::List<std::string>> answers =  // never null: an empty object
      json::Map<std::string, json::List<std::string>>::Empty();
  std::string agent;
  std::string model;
  int64_t durationMs = 0;
};
KEPLO_RECORD(TemplateAnswersSuggestion, (), (answers, agent, model, durationMs));

// What suggestions read of one template of the catalog.
struct TemplateEntry {
  std::string id;
  std::string source;  // "featured" for the templates built into the application
  std::string name;
  std::string description;
  std::string kind;    // of its catalog: what it builds
  std::string stack;
  std::vector<std::string> os;  // the systems it supports; empty: all
};

// ---- Limits and tasks

inline constexpr size_t kRefineMaxText = 8000;        // bytes of notes
inline constexpr size_t kRefineMaxContext = 1000;     // bytes of each context value
inline constexpr size_t kSuggestMaxNeeds = 4000;      // bytes of a description
inline constexpr size_t kSuggestMaxOwn = 40;          // own and team templates in the catalog
inline constexpr size_t kSuggestMaxDescription = 140; // characters of a catalog description
inline constexpr size_t kSuggestMax = 3;              // suggestions kept
inline constexpr size_t kSuggestMaxWhy = 300;         // characters of a reason
inline constexpr std::string_view kTaskRefine = "refine-text";
inline constexpr std::string_view kTaskSuggestTemplates = "suggest-templates";
inline constexpr std::string_view kTaskSuggestAnswers = "suggest-answers";

// The name of a page language ("en" English, "cs" Czech); nullopt when unknown.
std::optional<std::string_view> AssistantLanguage(std::string_view code);

// The operating-system id of the running system, as templates list it.
std::string_view CatalogOS();

// ---- Refining

// "Template", "Question" and "Help" lines of the values that are not empty,
// each value in one line and cut to 1,000 bytes on a character boundary.
std::string RefineContext(std::string_view name, std::string_view question, std::string_view help);
// The whole prompt for trimmed notes.
std::string RefinePrompt(const RefineTextRequest& req, std::string_view notes);
// The trimmed notes, or the invalid_argument error.
Result<std::string> RefineNotes(std::string_view text);

// ---- Suggesting

// The trimmed description, or the invalid_argument error.
Result<std::string> SuggestNeeds(std::string_view needs);

struct Catalog {
  std::string text;
  std::set<std::string> ids;
  size_t count = 0;
};
// One line per listed template: every featured one that runs on os, and the
// first 40 others that do.
Catalog SuggestCatalog(const std::vector<TemplateEntry>& templates, std::string_view os);
std::string SuggestPrompt(std::string_view catalog, std::string_view needs, std::string_view lang);
// At most 3 suggestions of listed ids, each id once, in the answer's order.
std::vector<TemplateSuggestion> ParseSuggestions(std::string_view answer, const std::set<std::string>& ids);

// One line per guide question that is not a ticket question.
std::string SuggestQuestions(const std::vector<templates::TemplateQuestion>& questions);
std::string SuggestAnswersPrompt(std::string_view guide, std::string_view needs);
// The answers the agent gave that fit their questions, values trimmed.
std::map<std::string, std::vector<std::string>> ParseSuggestedAnswers(
    std::string_view answer, const std::vector<templates::TemplateQuestion>& questions);

}  // namespace keplo::core::assistant
