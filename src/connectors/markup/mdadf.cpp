// Markdown to Jira's document format (ADF): paragraphs, flat lists, fenced
// code, and bold, code and link marks inside them. Everything else reaches
// Jira as the plain text of its lines.
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <vector>

#include "base/text.h"
#include "connectors/markup/markup.h"

namespace keplo::connectors::markup {

namespace {

using json = nlohmann::json;

// The patterns are ASCII; Latin-1 mode lets a stray non-UTF-8 byte match a
// negated class as one character instead of failing the match.
RE2::Options mdadfOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& mdadfFenceRe() {
  static const RE2 re(R"(^\s*(```+)\s*([A-Za-z0-9_+-]*)\s*$)", mdadfOptions());
  return re;
}
const RE2& mdadfBulletRe() {
  static const RE2 re(R"(^\s*[-*+]\s+(.*)$)", mdadfOptions());
  return re;
}
const RE2& mdadfNumberRe() {
  static const RE2 re(R"(^\s*\d+[.)]\s+(.*)$)", mdadfOptions());
  return re;
}
// Bold, code span, [text](web address), bare web address; the whole match
// is group 1 so that the plain text before it is known.
const RE2& mdadfInlineRe() {
  static const RE2 re(
      "(\\*\\*([^*]+)\\*\\*|`([^`]+)`|\\[([^\\]]+)\\]\\((https?://[^)\\s]+)\\)|"
      "(https?://[^\\s<>()]+[^\\s<>().,;:!?'\"]))",
      mdadfOptions());
  return re;
}

json mdadfText(std::string_view text, const char* mark = nullptr, std::string_view href = {}) {
  json n = {{"type", "text"}, {"text", std::string(text)}};
  if (mark) {
    json m = {{"type", mark}};
    if (!href.empty()) m["attrs"] = {{"href", std::string(href)}};
    n["marks"] = json::array({std::move(m)});
  }
  return n;
}

json inlineNodes(std::string_view text) {
  json out = json::array();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece whole, bold, code, linkText, linkHref, bare;
  const char* done = text.data();
  while (RE2::FindAndConsume(&input, mdadfInlineRe(), &whole, &bold, &code, &linkText, &linkHref, &bare)) {
    if (whole.data() > done) out.push_back(mdadfText(std::string_view(done, static_cast<size_t>(whole.data() - done))));
    if (!bold.empty()) {
      out.push_back(mdadfText(std::string_view(bold.data(), bold.size()), "strong"));
    } else if (!code.empty()) {
      out.push_back(mdadfText(std::string_view(code.data(), code.size()), "code"));
    } else if (!linkText.empty()) {
      out.push_back(mdadfText(std::string_view(linkText.data(), linkText.size()), "link",
                              std::string_view(linkHref.data(), linkHref.size())));
    } else {
      std::string_view url(bare.data(), bare.size());
      out.push_back(mdadfText(url, "link", url));
    }
    done = whole.data() + whole.size();
  }
  const char* end = text.data() + text.size();
  if (end > done) out.push_back(mdadfText(std::string_view(done, static_cast<size_t>(end - done))));
  return out;
}

json mdBlocks(std::string_view md) {
  std::string text;
  text.reserve(md.size());
  for (size_t i = 0; i < md.size(); i++) {
    if (md[i] == '\r' && i + 1 < md.size() && md[i + 1] == '\n') continue;
    text += md[i];
  }
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(std::string_view(text).substr(start));
      break;
    }
    lines.push_back(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
  }

  json blocks = json::array();
  std::vector<std::string_view> para;
  const char* listKind = nullptr;
  json items = json::array();
  auto flushPara = [&] {
    if (para.empty()) return;
    std::string joined;
    for (size_t i = 0; i < para.size(); i++) {
      if (i > 0) joined += ' ';
      joined += para[i];
    }
    blocks.push_back({{"type", "paragraph"}, {"content", inlineNodes(joined)}});
    para.clear();
  };
  auto flushList = [&] {
    if (!listKind) return;
    blocks.push_back({{"type", listKind}, {"content", std::move(items)}});
    items = json::array();
    listKind = nullptr;
  };
  auto addItem = [&](const char* kind, re2::StringPiece itemText) {
    flushPara();
    if (listKind != kind) {
      flushList();
      listKind = kind;
    }
    json p = {{"type", "paragraph"}, {"content", inlineNodes(std::string_view(itemText.data(), itemText.size()))}};
    items.push_back({{"type", "listItem"}, {"content", json::array({std::move(p)})}});
  };
  static const char* const kBullet = "bulletList";
  static const char* const kOrdered = "orderedList";

  for (size_t i = 0; i < lines.size(); i++) {
    re2::StringPiece line(lines[i].data(), lines[i].size());
    re2::StringPiece run, lang, itemText;
    if (RE2::PartialMatch(line, mdadfFenceRe(), &run, &lang)) {
      flushPara();
      flushList();
      std::string_view fence(run.data(), run.size());
      std::string code;
      size_t j = i + 1;
      for (; j < lines.size(); j++) {
        if (TrimSpace(lines[j]).starts_with(fence)) break;
        if (j > i + 1) code += '\n';
        code += lines[j];
      }
      i = j;  // the closing line, or past the end
      json cb = {{"type", "codeBlock"}};
      if (!code.empty()) cb["content"] = json::array({mdadfText(code)});
      if (!lang.empty()) cb["attrs"] = {{"language", std::string(lang.data(), lang.size())}};
      blocks.push_back(std::move(cb));
    } else if (RE2::PartialMatch(line, mdadfBulletRe(), &itemText)) {
      addItem(kBullet, itemText);
    } else if (RE2::PartialMatch(line, mdadfNumberRe(), &itemText)) {
      addItem(kOrdered, itemText);
    } else if (std::string_view t = TrimSpace(lines[i]); !t.empty()) {
      flushList();
      para.push_back(t);
    } else {
      flushPara();
      flushList();
    }
  }
  flushPara();
  flushList();
  return blocks;
}

}  // namespace

std::string MarkdownToADF(std::string_view md) {
  json doc = {{"type", "doc"}, {"version", 1}, {"content", mdBlocks(md)}};
  // Invalid UTF-8 becomes U+FFFD, as any JSON encoder must write it.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace keplo::connectors::markup
