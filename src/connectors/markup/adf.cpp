// Jira's document format (ADF) to Markdown.
//
// Block conversions nest at most kADFMaxDepth deep; deeper nodes, and the
// plain-text rendering of any subtree, are walked with an explicit stack, so
// no input depth reaches the call stack.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "connectors/markup/markup.h"
#include "connectors/markup/markup_internal.h"

namespace keplo::connectors::markup {

namespace {

using json = nlohmann::json;

constexpr int kADFMaxDepth = 32;

const json& adfNull() {
  static const json null;
  return null;
}

std::string_view adfStr(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const json& adfMember(const json& obj, const char* key) {
  if (!obj.is_object()) return adfNull();
  auto it = obj.find(key);
  return it == obj.end() ? adfNull() : *it;
}

std::string_view adfType(const json& n) { return adfStr(n, "type"); }

const json& adfContent(const json& n) {
  static const json empty = json::array();
  const json& c = adfMember(n, "content");
  return c.is_array() ? c : empty;
}

// An attribute as text: strings as they are, numbers in shortest fixed form,
// booleans as true/false, anything else empty.
std::string attrStr(const json& n, const char* key) {
  const json& v = adfMember(adfMember(n, "attrs"), key);
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      return FormatFloat(v.get<double>(), 'f', -1);
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    default:
      return {};
  }
}

bool adfIsInline(std::string_view t) {
  static constexpr std::array<std::string_view, 10> kInline = {
      "date", "text", "emoji", "status", "mention", "hardBreak", "inlineCard", "mediaInline", "placeholder",
      "inlineExtension"};
  for (auto k : kInline) {
    if (t == k) return true;
  }
  return false;
}

// Whether the value decodes as a node: an object whose type and text are
// strings, attrs an object, marks a list of marks and content a list of
// nodes (each may be null). Walked with an explicit stack.
bool adfValidNode(const json& root) {
  if (!root.is_object()) return false;
  std::vector<const json*> todo{&root};
  auto okOrNull = [](const json& v, bool (json::*is)() const noexcept) { return v.is_null() || (v.*is)(); };
  while (!todo.empty()) {
    const json& n = *todo.back();
    todo.pop_back();
    if (n.is_null()) continue;
    if (!n.is_object()) return false;
    if (!okOrNull(adfMember(n, "type"), &json::is_string) || !okOrNull(adfMember(n, "text"), &json::is_string) ||
        !okOrNull(adfMember(n, "attrs"), &json::is_object)) {
      return false;
    }
    const json& marks = adfMember(n, "marks");
    if (!okOrNull(marks, &json::is_array)) return false;
    if (marks.is_array()) {
      for (const json& m : marks) {
        if (m.is_null()) continue;
        if (!m.is_object() || !okOrNull(adfMember(m, "type"), &json::is_string) ||
            !okOrNull(adfMember(m, "attrs"), &json::is_object)) {
          return false;
        }
      }
    }
    const json& content = adfMember(n, "content");
    if (!okOrNull(content, &json::is_array)) return false;
    if (content.is_array()) {
      for (const json& c : content) todo.push_back(&c);
    }
  }
  return true;
}

// The plain text of a node: text nodes' text, a childless node's text
// attribute, else its children's, a line feed before each block child after
// the first and for each hard break.
std::string textContent(const json& root) {
  std::string out;
  struct Frame {
    const json* node;
    size_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](const json& n) {
    if (adfType(n) == "text") {
      out += adfStr(n, "text");
      return;
    }
    const json& kids = adfContent(n);
    if (kids.empty()) {
      out += attrStr(n, "text");
      return;
    }
    stack.push_back({&n, 0});
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const json& kids = adfContent(*f.node);
    if (f.next >= kids.size()) {
      stack.pop_back();
      continue;
    }
    const json& child = kids[f.next];
    std::string_view t = adfType(child);
    if (f.next > 0 && !adfIsInline(t)) out += '\n';
    f.next++;
    if (t == "hardBreak") {
      out += '\n';
    } else {
      enter(child);  // may invalidate f
    }
  }
  return out;
}

std::string adfMediaText(const json& n) {
  std::string name;
  for (const char* key : {"alt", "filename", "__fileName", "id"}) {
    name = attrStr(n, key);
    if (!name.empty()) break;
  }
  return "[attachment: " + (name.empty() ? std::string("file") : oneLine(name)) + "]";
}

std::string panelLabel(const json& n) {
  std::string t = ToLower(attrStr(n, "panelType"));
  if (t == "tip") return "Tip";
  if (t == "note") return "Note";
  if (t == "error") return "Error";
  if (t == "success") return "Success";
  if (t == "warning") return "Warning";
  return "Info";
}

// Go's strconv.Atoi on int64.
bool adfAtoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const uint64_t cap = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (cap - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// The UTC calendar date of a millisecond count, YYYY-MM-DD (days-from-civil
// inverted on int64: no calendar type's year range limits it).
std::string adfDate(int64_t ms) {
  int64_t days = ms / 86400000;
  if (ms % 86400000 < 0) days--;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
  std::string year = std::to_string(y < 0 ? -y : y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  if (y < 0) year.insert(0, 1, '-');
  return Sprintf("%s-%02d-%02d", year, static_cast<int>(m), static_cast<int>(d));
}

class ADFConv {
 public:
  bool lossy = false;

  std::string blocks(const json& nodes) {
    std::vector<std::string> parts;
    std::vector<const json*> run;
    auto endRun = [&] {
      if (run.empty()) return;
      std::string text(TrimSpace(inlineRun(run)));
      run.clear();
      if (!text.empty()) parts.push_back(std::move(text));
    };
    for (const json& n : nodes) {
      if (adfIsInline(adfType(n))) {
        run.push_back(&n);
        continue;
      }
      endRun();
      std::string b = block(n);
      while (!b.empty() && b.back() == '\n') b.pop_back();
      if (!TrimSpace(b).empty()) parts.push_back(std::move(b));
    }
    endRun();
    return markupJoin(parts, "\n\n");
  }

  std::string blocksOf(const json& n) { return blocks(adfContent(n)); }

  std::string block(const json& n) {
    struct Guard {
      int& d;
      explicit Guard(int& depth) : d(++depth) {}
      ~Guard() { --d; }
    } guard(depth_);
    if (depth_ > kADFMaxDepth) {
      lossy = true;
      return textContent(n);
    }
    std::string_view t = adfType(n);
    if (t == "doc" || t == "listItem" || t == "taskItem" || t == "decisionItem" || t == "tableRow" ||
        t == "tableCell" || t == "tableHeader") {
      return blocksOf(n);
    }
    if (t == "paragraph") return inlineOf(n);
    if (t == "heading") {
      int64_t level = 1;
      if (!adfAtoi(attrStr(n, "level"), level) || level < 1) level = 1;
      if (level > 6) level = 6;
      return std::string(static_cast<size_t>(level), '#') + " " + std::string(TrimSpace(inlineOf(n)));
    }
    if (t == "blockquote") return quote(blocksOf(n));
    if (t == "bulletList") return list(n, false);
    if (t == "orderedList") return list(n, true);
    if (t == "taskList") return taskList(n);
    if (t == "decisionList") return decisionList(n);
    if (t == "table") return table(n);
    if (t == "codeBlock") return codeFence(attrStr(n, "language"), textContent(n));
    if (t == "rule") return "---";
    if (t == "panel") return quote("**" + panelLabel(n) + ":** " + blocksOf(n));
    if (t == "expand" || t == "nestedExpand") {
      std::string title(TrimSpace(attrStr(n, "title")));
      std::string body = blocksOf(n);
      if (title.empty()) return body;
      if (body.empty()) return "**" + title + "**";
      return "**" + title + "**\n\n" + body;
    }
    if (t == "media") return adfMediaText(n);
    if (t == "mediaSingle" || t == "mediaGroup") {
      std::vector<std::string> parts;
      for (const json& c : adfContent(n)) {
        if (adfType(c) == "media") {
          parts.push_back(adfMediaText(c));
        } else if (std::string b = block(c); !b.empty()) {
          parts.push_back(std::move(b));
        }
      }
      return markupJoin(parts, "\n");
    }
    if (t == "blockCard" || t == "embedCard") return cardURL(n);
    lossy = true;
    return std::string(TrimSpace(textContent(n)));
  }

 private:
  int depth_ = 0;

  // A card's address; none (and lossy) when empty or not a web or mail
  // address, so that ticket text cannot carry script addresses.
  std::string cardURL(const json& n) {
    std::string url = attrStr(n, "url");
    if (url.empty() || !markupSafeHref(url)) {
      lossy = true;
      return {};
    }
    return url;
  }

  std::string inlineOf(const json& n) {
    std::vector<const json*> run;
    for (const json& c : adfContent(n)) run.push_back(&c);
    return inlineRun(run);
  }

  std::string inlineRun(const std::vector<const json*>& nodes) {
    std::string out;
    for (const json* p : nodes) {
      const json& n = *p;
      std::string_view t = adfType(n);
      if (t == "text") {
        out += applyMarks(n);
      } else if (t == "hardBreak") {
        out += '\n';
      } else if (t == "mention") {
        std::string who = attrStr(n, "text");
        if (who.empty()) who = "someone";
        if (who[0] != '@') out += '@';
        out += who;
      } else if (t == "emoji") {
        std::string e = attrStr(n, "text");
        out += e.empty() ? attrStr(n, "shortName") : e;
      } else if (t == "status") {
        std::string s(TrimSpace(attrStr(n, "text")));
        if (!s.empty()) out += "[" + ToUpper(s) + "]";
      } else if (t == "date") {
        int64_t ms = 0;
        if (adfAtoi(attrStr(n, "timestamp"), ms)) out += adfDate(ms);
      } else if (t == "inlineCard") {
        out += cardURL(n);
      } else if (t == "mediaInline") {
        out += adfMediaText(n);
      } else if (t == "placeholder") {
      } else {
        lossy = true;
        out += textContent(n);
      }
    }
    return out;
  }

  std::string applyMarks(const json& n) {
    std::string text(adfStr(n, "text"));
    if (text.empty()) return text;
    const json& marks = adfMember(n, "marks");
    if (!marks.is_array()) return text;
    for (const json& m : marks) {
      if (adfType(m) == "code") text = codeSpan(text);
    }
    std::string href;
    for (const json& m : marks) {
      std::string_view t = adfType(m);
      if (t == "strong") {
        text = wrapKeepSpace(text, "**");
      } else if (t == "em") {
        text = wrapKeepSpace(text, "*");
      } else if (t == "strike") {
        text = wrapKeepSpace(text, "~~");
      } else if (t == "link") {
        const json& h = adfMember(adfMember(m, "attrs"), "href");
        href = h.is_string() ? h.get<std::string>() : std::string();
      }
    }
    // Only web and mail addresses become links; the text stays either way.
    if (!href.empty() && markupSafeHref(href)) return "[" + text + "](" + href + ")";
    return text;
  }

  std::string list(const json& n, bool numbered) {
    int64_t start = 0;
    if (!adfAtoi(attrStr(n, "order"), start) || start <= 0) {
      if (!adfAtoi(attrStr(n, "start"), start) || start <= 0) start = 1;
    }
    std::vector<std::string> items;
    uint64_t index = 0;
    for (const json& c : adfContent(n)) {
      std::string marker = "- ";
      if (numbered) {
        marker = std::to_string(static_cast<int64_t>(static_cast<uint64_t>(start) + index)) + ". ";
      }
      index++;
      std::string body = adfType(c) == "listItem" ? blocksOf(c) : block(c);
      items.push_back(indentRest(body, marker));
    }
    return markupJoin(items, "\n");
  }

  std::string taskList(const json& n) {
    std::vector<std::string> items;
    for (const json& c : adfContent(n)) {
      std::string_view t = adfType(c);
      if (t == "taskItem") {
        bool done = EqualFold(attrStr(c, "state"), "DONE");
        items.push_back(indentRest(TrimSpace(inlineOf(c)), done ? "- [x] " : "- [ ] "));
      } else if (t == "taskList") {
        items.push_back(indentRest(block(c), "  "));
      } else {
        items.push_back(block(c));
      }
    }
    return markupJoin(items, "\n");
  }

  std::string decisionList(const json& n) {
    std::vector<std::string> items;
    for (const json& c : adfContent(n)) {
      bool decided = EqualFold(attrStr(c, "state"), "DECIDED");
      items.push_back(indentRest(TrimSpace(inlineOf(c)), decided ? "- Decision: " : "- Open decision: "));
    }
    return markupJoin(items, "\n");
  }

  std::string table(const json& n) {
    std::vector<std::vector<std::string>> rows;
    for (const json& r : adfContent(n)) {
      if (adfType(r) != "tableRow") continue;
      std::vector<std::string> cells;
      for (const json& c : adfContent(r)) cells.push_back(markupCell(oneLine(blocksOf(c))));
      rows.push_back(std::move(cells));
    }
    return markupTable(rows);
  }
};

}  // namespace

ADFResult ADFToMarkdown(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return {};
  json doc = json::parse(v, nullptr, false);
  if (doc.is_discarded()) return {{}, true};
  return ADFValueToMarkdown(doc);
}

ADFResult ADFValueToMarkdown(const json& doc) {
  if (doc.is_null()) return {};
  if (doc.is_string()) return {capField(std::string(TrimSpace(doc.get_ref<const std::string&>()))), false};
  if (!adfValidNode(doc)) return {{}, true};
  ADFConv conv;
  std::string md;
  if (adfType(doc) == "doc") {
    md = conv.blocks(adfContent(doc));
  } else {
    json one = json::array();
    one.push_back(doc);
    md = conv.blocks(one);
  }
  return {capField(std::string(TrimSpace(md))), conv.lossy};
}

}  // namespace keplo::connectors::markup
