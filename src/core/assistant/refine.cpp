#include "core/assistant/refine.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "ctxecon/untrusted.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::core::assistant {

KEPLO_RECORD_CODEC(RefineTextRequest)
KEPLO_RECORD_CODEC(RefineTextResult)
KEPLO_RECORD_CODEC(SuggestTemplatesRequest)
KEPLO_RECORD_CODEC(TemplateSuggestion)
KEPLO_RECORD_CODEC(TemplateSuggestions)
KEPLO_RECORD_CODEC(SuggestTemplateAnswersRequest)
KEPLO_RECORD_CODEC(TemplateAnswersSuggestion)

// One suggestion as the agent writes it.
struct SuggestRow {
  std::string templateId;
  std::string why;
};
KEPLO_RECORD(SuggestRow, (), (templateId, why));
KEPLO_RECORD_CODEC(SuggestRow)

namespace {

namespace refineCode = contract::code;

constexpr std::string_view kRefineOpening =
    "The user wrote rough notes as the answer to a question of a project template. Turn them into a fuller answer "
    "to that question: two to four full sentences, in the language the notes are written in%s. Keep every idea the "
    "user wrote and build on it: spell out what the notes imply, including what a game, product or style they name "
    "as a reference usually means (for example, a tower defense like Kingdom Rush implies building towers along a "
    "path and upgrading them between waves). When the notes do not answer the question directly, answer it from "
    "what they imply. Never contradict the notes, and add no numbers, prices, deadlines or technologies the notes do "
    "not imply. Use a list only when the user listed things. The template name, the question and its help (when "
    "given) are context: answer the question, do not repeat it. Reply with the rewritten text only: no quotes, no "
    "code fence, no explanation.";

constexpr std::string_view kSuggestOpening =
    "You help a user pick a project template in Keplo, an app that runs coding agents. Below are the template "
    "catalog, one template per line as id | name | what it builds | stack | description, and what the user needs. "
    "Pick the templates that fit the needs best: at most 3, best first; fewer when fewer fit; none when none fits. "
    "Prefer a template whose stack or platform the needs name. Answer only with JSON lines {\"templateId\",\"why\"}, "
    "one object per line and no other text. \"templateId\" is an id of the catalog exactly as written. \"why\" is "
    "one or two short sentences in %s that say how the template fits the needs, without repeating the template's "
    "name.";

constexpr std::string_view kAnswersOpening =
    "A user is about to answer the guide of a project template. From what the user needs, answer the questions the "
    "needs answer, and only those. Reply with one JSON object and nothing else: each key a question id, each value "
    "a list of strings. A choice or palette question takes one option value, a multi question the option values "
    "that fit, a yes/no question \"yes\" or \"no\", a text question one string of one to three sentences in the "
    "language the needs are written in, with only facts the needs give. Leave out every question the needs do not "
    "answer. Never invent names, prices, addresses, dates or numbers.";

// Every run of white space as one blank, none at either end.
std::string refineOneLine(std::string_view s) {
  std::string out;
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out += f;
  }
  return out;
}

// The first n bytes of s, moved back over UTF-8 continuation bytes so that no
// character is split.
std::string_view refineCutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

std::optional<std::string_view> AssistantLanguage(std::string_view code) {
  if (code == "en") return std::string_view("English");
  if (code == "cs") return std::string_view("Czech");
  return std::nullopt;
}

std::string_view CatalogOS() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string RefineContext(std::string_view name, std::string_view question, std::string_view help) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"Template", name}, {"Question", question}, {"Help", help}};
  std::string out;
  for (const auto& [label, value] : pairs) {
    const std::string one = refineOneLine(value);
    const std::string_view cut = refineCutBytes(one, kRefineMaxContext);
    if (cut.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(label).append(": ").append(cut);
  }
  return out;
}

Result<std::string> RefineNotes(std::string_view text) {
  const std::string_view notes = TrimSpace(text);
  if (notes.empty()) {
    return Fail(contract::Coded(refineCode::kInvalidArgument, "assistant: there is no text to refine"));
  }
  if (notes.size() > kRefineMaxText) {
    return Fail(contract::Coded(refineCode::kInvalidArgument,
                                Sprintf("assistant: the text is longer than %d bytes", kRefineMaxText)));
  }
  return std::string(notes);
}

std::string RefinePrompt(const RefineTextRequest& req, std::string_view notes) {
  std::string hint;
  if (std::optional<std::string_view> lang = AssistantLanguage(req.lang)) {
    hint = Sprintf(" (if the notes are too short to tell, use %s)", *lang);
  }
  std::string prompt = Sprintf(std::string(kRefineOpening), hint) + "\n\n";
  if (const std::string context = RefineContext(req.template_, req.question, req.help); !context.empty()) {
    prompt += ctxecon::UntrustedBlock("the template and question the notes answer", "the template", context) + "\n";
  }
  prompt += ctxecon::UntrustedBlock("the notes to rewrite", "the user", notes);
  return prompt;
}

Result<std::string> SuggestNeeds(std::string_view needs) {
  const std::string_view t = TrimSpace(needs);
  if (t.empty()) {
    return Fail(contract::Coded(refineCode::kInvalidArgument, "assistant: describe what you want to build first"));
  }
  if (t.size() > kSuggestMaxNeeds) {
    return Fail(contract::Coded(refineCode::kInvalidArgument,
                                Sprintf("assistant: the description is longer than %d bytes", kSuggestMaxNeeds)));
  }
  return std::string(t);
}

Catalog SuggestCatalog(const std::vector<TemplateEntry>& templates, std::string_view os) {
  Catalog c;
  size_t others = 0;
  for (const TemplateEntry& t : templates) {
    if (!t.os.empty() && std::find(t.os.begin(), t.os.end(), os) == t.os.end()) continue;
    if (t.source != "featured") {
      if (others >= kSuggestMaxOwn) continue;
      ++others;
    }
    c.text += Sprintf("%s | %s | %s | %s | %s\n", t.id, refineOneLine(t.name), t.kind, refineOneLine(t.stack),
                      ClipRunes(refineOneLine(t.description), static_cast<int>(kSuggestMaxDescription)));
    c.ids.insert(t.id);
    ++c.count;
  }
  return c;
}

std::string SuggestPrompt(std::string_view catalog, std::string_view needs, std::string_view lang) {
  const std::string_view language = AssistantLanguage(lang).value_or("English");
  return Sprintf(std::string(kSuggestOpening), language) + "\n\n" +
         ctxecon::UntrustedBlock("the template catalog", "Keplo and the user's own templates", catalog) + "\n" +
         ctxecon::UntrustedBlock("what the user needs", "the user", needs);
}

std::vector<TemplateSuggestion> ParseSuggestions(std::string_view answer, const std::set<std::string>& ids) {
  std::vector<SuggestRow> rows;
  const std::string_view trimmed = TrimSpace(answer);
  if (trimmed.starts_with("[")) {
    if (Result<json::List<SuggestRow>> arr = json::FromJson<json::List<SuggestRow>>(trimmed)) {
      rows = arr->items();
    }
  }
  if (rows.empty()) {
    // JSON lines: a line counts only when the whole of it is one object.
    size_t pos = 0;
    while (pos <= answer.size()) {
      const size_t nl = answer.find('\n', pos);
      std::string_view line =
          TrimSpace(answer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
      if (line.ends_with(",")) line.remove_suffix(1);
      if (line.starts_with("{")) {
        if (Result<SuggestRow> r = json::FromJson<SuggestRow>(line)) rows.push_back(std::move(*r));
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  std::vector<TemplateSuggestion> out;
  for (const SuggestRow& r : rows) {
    if (out.size() >= kSuggestMax) break;
    const std::string id(TrimSpace(r.templateId));
    if (!ids.contains(id)) continue;
    bool seen = false;
    for (const TemplateSuggestion& s : out) seen = seen || s.templateId == id;
    if (seen) continue;
    out.push_back({.templateId = id, .why = ClipRunes(refineOneLine(r.why), static_cast<int>(kSuggestMaxWhy))});
  }
  return out;
}

std::string SuggestQuestions(const std::vector<templates::TemplateQuestion>& questions) {
  std::string out;
  for (const templates::TemplateQuestion& q : questions) {
    if (q.kind == "ticket") continue;
    out += Sprintf("%s (%s%s): %s", q.id, q.kind, q.required ? ", required" : "", refineOneLine(q.label));
    if (const std::string help = refineOneLine(q.help); !help.empty()) out += " — " + help;
    if (!q.options.items().empty()) {
      std::string opts;
      for (const templates::TemplateOption& o : q.options.items()) {
        if (!opts.empty()) opts += "; ";
        opts += o.value + " = " + refineOneLine(o.label);
      }
      out += " Options: " + opts + ".";
    }
    out += "\n";
  }
  return out;
}

std::string SuggestAnswersPrompt(std::string_view guide, std::string_view needs) {
  return std::string(kAnswersOpening) + "\n\n" +
         ctxecon::UntrustedBlock("the questions of the guide", "the template", guide) + "\n" +
         ctxecon::UntrustedBlock("what the user needs", "the user", needs);
}

std::map<std::string, std::vector<std::string>> ParseSuggestedAnswers(
    std::string_view answer, const std::vector<templates::TemplateQuestion>& questions) {
  std::map<std::string, std::vector<std::string>> out;
  const size_t first = answer.find('{');
  const size_t last = answer.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return out;
  Result<json::Map<std::string, json::RawJson>> obj =
      json::FromJson<json::Map<std::string, json::RawJson>>(answer.substr(first, last - first + 1));
  if (!obj) return out;
  for (const templates::TemplateQuestion& q : questions) {
    if (q.kind == "ticket") continue;
    auto it = obj->find(q.id);
    if (it == obj->end()) continue;
    std::vector<std::string> values;
    if (Result<json::List<std::string>> list = json::FromJson<json::List<std::string>>(it->second.text())) {
      values = list->items();
    } else if (Result<std::string> one = json::FromJson<std::string>(it->second.text())) {
      values = {*one};
    } else {
      continue;
    }
    if (!templates::ValidAnswer(values, q)) continue;
    std::vector<std::string> kept;
    for (const std::string& v : values) {
      if (std::string_view t = TrimSpace(v); !t.empty()) kept.emplace_back(t);
    }
    out[q.id] = std::move(kept);
  }
  return out;
}

}  // namespace keplo::core::assistant
