// Rendered HTML (Jira's rendered fields, Azure DevOps text fields) to
// Markdown, over gumbo's HTML5 fragment parser.
//
// gumbo frees its tree recursively, so its memory comes from an arena that is
// released whole. Conversions nest at most kHTMLMaxDepth deep; the plain text
// of deeper elements is walked with an explicit stack.
#include <gumbo.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/text.h"
#include "connectors/markup/markup.h"
#include "connectors/markup/markup_internal.h"

namespace keplo::connectors::markup {

namespace {

constexpr int kHTMLMaxDepth = 32;
// An HTML parser's limit on open elements; a deeper tree counts as a failed
// parse.
constexpr size_t kHTMLMaxOpenElements = 512;

// Every allocation of one parse, released together.
class HTMLArena {
 public:
  ~HTMLArena() {
    for (void* p : blocks_) std::free(p);
  }
  static void* allocate(void* self, size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) std::abort();
    static_cast<HTMLArena*>(self)->blocks_.push_back(p);
    return p;
  }
  static void release(void*, void*) {}

 private:
  std::vector<void*> blocks_;
};

bool htmlIsText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}
bool htmlIsElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }
GumboTag htmlTag(const GumboNode* n) { return htmlIsElement(n) ? n->v.element.tag : GUMBO_TAG_UNKNOWN; }
const GumboVector& htmlChildren(const GumboNode* n) {
  static const GumboVector empty{nullptr, 0, 0};
  return htmlIsElement(n) ? n->v.element.children : empty;
}
const GumboNode* htmlChild(const GumboVector& v, unsigned i) { return static_cast<const GumboNode*>(v.data[i]); }

bool htmlIsBlock(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_LI:
    case GUMBO_TAG_HR: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE:
      return true;
    default:
      return false;
  }
}
bool htmlIsDropped(GumboTag t) { return t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE; }

std::string_view htmlAttr(const GumboNode* n, const char* name) {
  if (!htmlIsElement(n)) return {};
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? std::string_view(a->value) : std::string_view();
}

// The plain text of a node: text as it is, a line feed for each br, script
// and style text included, comments nothing.
std::string htmlText(const GumboNode* root) {
  std::string out;
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  auto enter = [&](const GumboNode* n) {
    if (htmlIsText(n)) {
      out += n->v.text.text;
    } else if (htmlTag(n) == GUMBO_TAG_BR) {
      out += '\n';
    } else if (htmlIsElement(n)) {
      stack.emplace_back(n, 0);
    }
  };
  enter(root);
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    const GumboVector& kids = htmlChildren(n);
    if (next >= kids.length) {
      stack.pop_back();
      continue;
    }
    const GumboNode* c = htmlChild(kids, next++);
    enter(c);  // may invalidate the reference
  }
  return out;
}

// Each line with its white space runs made one space and its ends trimmed.
std::string htmlCollapse(std::string_view s) {
  std::string out;
  for (size_t start = 0;;) {
    size_t nl = s.find('\n', start);
    out += oneLine(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

// The deepest element nesting below root, counted without recursion.
size_t htmlMaxDepth(const GumboNode* root) {
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> todo{{root, 1}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    const GumboVector& kids = htmlChildren(n);
    for (unsigned i = 0; i < kids.length; i++) {
      const GumboNode* c = htmlChild(kids, i);
      if (htmlIsElement(c)) todo.emplace_back(c, d + 1);
    }
  }
  return deepest;
}

// A cheap upper estimate of how deep the parser's open elements grow, from
// the tags alone: start tags of elements that hold content push, an end tag
// pops back to the nearest open element of its name, and the implied end
// tags of p, list items, cells and rows pop. The parser's own work
// grows with that depth for every tag, so input that would go past the limit
// is refused before it reaches the parser.
bool htmlVoid(std::string_view t) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                               "link", "meta", "param", "source", "track", "wbr", "keygen",
                                               "basefont", "bgsound", "frame", "image", "menuitem"};
  for (auto v : kVoid) {
    if (t == v) return true;
  }
  return false;
}
bool htmlIn(std::string_view t, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (t == v) return true;
  }
  return false;
}

// Pops the nearest open element named in `names`, and all above it, unless
// an element named in `barriers` comes first.
void htmlCloseNearest(std::vector<std::string>& open, std::initializer_list<std::string_view> names,
                      std::initializer_list<std::string_view> barriers) {
  for (size_t k = open.size(); k > 0; k--) {
    if (htmlIn(open[k - 1], names)) {
      open.resize(k - 1);
      return;
    }
    if (htmlIn(open[k - 1], barriers)) return;
  }
}

// The implied end tags a start tag causes: an open p before a block, an open
// list item, cell or row before its sibling.
void htmlImpliedEnds(std::vector<std::string>& open, std::string_view t) {
  if (htmlIn(t, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                 "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header",
                 "hgroup", "hr", "li", "dd", "dt", "main", "menu", "nav", "ol", "p", "pre", "section", "summary",
                 "table", "ul", "listing", "xmp"})) {
    htmlCloseNearest(open, {"p"},
                     {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "button"});
  }
  if (t == "li") htmlCloseNearest(open, {"li"}, {"ul", "ol", "table", "td", "th"});
  if (t == "dt" || t == "dd") htmlCloseNearest(open, {"dt", "dd"}, {"dl", "table", "td", "th"});
  if (t == "td" || t == "th") htmlCloseNearest(open, {"td", "th"}, {"tr", "table"});
  if (t == "tr") htmlCloseNearest(open, {"tr"}, {"table", "thead", "tbody", "tfoot"});
  if (htmlIn(t, {"thead", "tbody", "tfoot"})) htmlCloseNearest(open, {"thead", "tbody", "tfoot"}, {"table"});
  if (t == "option" || t == "optgroup") htmlCloseNearest(open, {"option"}, {"select"});
}

bool htmlRawText(std::string_view t) {
  return t == "script" || t == "style" || t == "textarea" || t == "title" || t == "xmp" || t == "iframe" ||
         t == "noembed" || t == "noframes";
}

bool htmlTooDeep(std::string_view s, size_t limit) {
  std::vector<std::string> open;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.substr(i, 4) == "<!--") {
      size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) return false;
      i = e + 3;
      continue;
    }
    bool end = i + 1 < s.size() && s[i + 1] == '/';
    size_t n = i + (end ? 2 : 1);
    if (n >= s.size() || !isAlpha(s[n])) {
      i++;
      continue;
    }
    size_t nameEnd = n;
    while (nameEnd < s.size() && s[nameEnd] != '>' && s[nameEnd] != '/' && !IsSpace(static_cast<unsigned char>(s[nameEnd])))
      nameEnd++;
    std::string name = ToLowerASCII(s.substr(n, nameEnd - n));
    // The tag ends at the first '>' outside quoted attribute values.
    char q = 0;
    size_t j = nameEnd;
    for (; j < s.size(); j++) {
      if (q) {
        if (s[j] == q) q = 0;
      } else if (s[j] == '"' || s[j] == '\'') {
        q = s[j];
      } else if (s[j] == '>') {
        break;
      }
    }
    i = j;
    if (end) {
      for (size_t k = open.size(); k > 0; k--) {
        if (open[k - 1] == name) {
          open.resize(k - 1);
          break;
        }
      }
      continue;
    }
    if (htmlVoid(name)) continue;
    if (htmlRawText(name)) {
      // Raw text runs to its end tag; tags inside it are text.
      size_t at = i;
      while ((at = s.find("</", at)) != std::string_view::npos &&
             ToLowerASCII(s.substr(at + 2, name.size())) != name) {
        at += 2;
      }
      if (at == std::string_view::npos) return open.size() + 1 > limit;
      i = at;
      continue;
    }
    htmlImpliedEnds(open, name);
    open.push_back(std::move(name));
    if (open.size() > limit) return true;
  }
  return false;
}

class HTMLConv {
 public:
  std::string blocks(const GumboVector& nodes) {
    std::vector<std::string> parts;
    std::vector<const GumboNode*> run;
    auto endRun = [&] {
      if (run.empty()) return;
      std::string text(TrimSpace(htmlCollapse(inlineRun(run))));
      run.clear();
      if (!text.empty()) parts.push_back(std::move(text));
    };
    for (unsigned i = 0; i < nodes.length; i++) {
      const GumboNode* n = htmlChild(nodes, i);
      GumboTag t = htmlTag(n);
      if (htmlIsDropped(t)) continue;
      if (htmlIsBlock(t)) {
        endRun();
        std::string b = block(n);
        if (!TrimSpace(b).empty()) {
          while (!b.empty() && b.back() == '\n') b.pop_back();
          parts.push_back(std::move(b));
        }
        continue;
      }
      run.push_back(n);
    }
    endRun();
    return markupJoin(parts, "\n\n");
  }

  std::string block(const GumboNode* n) {
    struct Guard {
      int& d;
      explicit Guard(int& depth) : d(++depth) {}
      ~Guard() { --d; }
    } guard(depth_);
    if (depth_ > kHTMLMaxDepth) return htmlText(n);
    switch (htmlTag(n)) {
      case GUMBO_TAG_UL:
        return list(n, false);
      case GUMBO_TAG_OL:
        return list(n, true);
      case GUMBO_TAG_LI:
        return "- " + blocks(htmlChildren(n));
      case GUMBO_TAG_HR:
        return "---";
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
        size_t level = static_cast<size_t>(htmlTag(n) - GUMBO_TAG_H1) + 1;
        return std::string(level, '#') + " " + std::string(TrimSpace(htmlCollapse(inlineOf(n))));
      }
      case GUMBO_TAG_BLOCKQUOTE:
        return quote(blocks(htmlChildren(n)));
      case GUMBO_TAG_PRE:
        return codeFence("", htmlText(n));
      case GUMBO_TAG_TABLE:
        return table(n);
      default:
        return blocks(htmlChildren(n));
    }
  }

 private:
  int depth_ = 0;

  std::string inlineOf(const GumboNode* n) {
    ++depth_;
    const GumboVector& kids = htmlChildren(n);
    std::vector<const GumboNode*> run;
    for (unsigned i = 0; i < kids.length; i++) run.push_back(htmlChild(kids, i));
    std::string out = inlineRun(run);
    --depth_;
    return out;
  }

  std::string inlineRun(const std::vector<const GumboNode*>& nodes) {
    std::string out;
    for (const GumboNode* n : nodes) {
      if (htmlIsText(n)) {
        for (const char* p = n->v.text.text; *p; p++) out += *p == '\n' ? ' ' : *p;
        continue;
      }
      if (!htmlIsElement(n)) continue;
      GumboTag t = htmlTag(n);
      if (!htmlIsBlock(t) && depth_ >= kHTMLMaxDepth) {
        out += htmlText(n);
        continue;
      }
      switch (t) {
        case GUMBO_TAG_A: {
          std::string text(TrimSpace(inlineOf(n)));
          std::string_view href = htmlAttr(n, "href");
          if (!markupSafeHref(href)) {
            out += text;
          } else if (text.empty() || text == href) {
            out += href;
          } else {
            out += "[" + text + "](" + std::string(href) + ")";
          }
          break;
        }
        case GUMBO_TAG_B: case GUMBO_TAG_STRONG:
          out += wrapKeepSpace(inlineOf(n), "**");
          break;
        case GUMBO_TAG_I: case GUMBO_TAG_EM:
          out += wrapKeepSpace(inlineOf(n), "*");
          break;
        case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL:
          out += wrapKeepSpace(inlineOf(n), "~~");
          break;
        case GUMBO_TAG_CODE: case GUMBO_TAG_TT:
          out += codeSpan(htmlText(n));
          break;
        case GUMBO_TAG_BR:
          out += '\n';
          break;
        case GUMBO_TAG_IMG: {
          std::string alt = oneLine(htmlAttr(n, "alt"));
          out += "[image: " + (htmlAttr(n, "alt").empty() ? std::string("image") : alt) + "]";
          break;
        }
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE:
          break;
        default:
          if (htmlIsBlock(t)) {
            out += "\n" + block(n) + "\n";
          } else {
            out += inlineOf(n);
          }
      }
    }
    return out;
  }

  std::string list(const GumboNode* n, bool numbered) {
    std::vector<std::string> items;
    const GumboVector& kids = htmlChildren(n);
    size_t pos = 0;
    for (unsigned i = 0; i < kids.length; i++) {
      const GumboNode* c = htmlChild(kids, i);
      if (htmlTag(c) != GUMBO_TAG_LI) continue;
      std::string marker = numbered ? std::to_string(++pos) + ". " : "- ";
      items.push_back(indentRest(blocks(htmlChildren(c)), marker));
    }
    return markupJoin(items, "\n");
  }

  std::string table(const GumboNode* n) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::pair<const GumboNode*, unsigned>> walk{{n, 0}};
    while (!walk.empty()) {
      auto& [el, next] = walk.back();
      const GumboVector& kids = htmlChildren(el);
      if (next >= kids.length) {
        walk.pop_back();
        continue;
      }
      const GumboNode* c = htmlChild(kids, next++);
      GumboTag t = htmlTag(c);
      if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) {
        walk.emplace_back(c, 0);  // may invalidate the references above
      } else if (t == GUMBO_TAG_TR) {
        std::vector<std::string> cells;
        const GumboVector& rowKids = htmlChildren(c);
        for (unsigned i = 0; i < rowKids.length; i++) {
          const GumboNode* cell = htmlChild(rowKids, i);
          GumboTag ct = htmlTag(cell);
          if (ct == GUMBO_TAG_TD || ct == GUMBO_TAG_TH) {
            cells.push_back(markupCell(oneLine(blocks(htmlChildren(cell)))));
          }
        }
        rows.push_back(std::move(cells));
      }
    }
    return markupTable(rows);
  }
};

}  // namespace

std::string HTMLToMarkdown(std::string_view html) {
  // The root element counts as the first open element, as in the parser.
  if (htmlTooDeep(html, kHTMLMaxOpenElements - 1)) return capField(std::string(TrimSpace(html)));
  HTMLArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &HTMLArena::allocate;
  options.deallocator = &HTMLArena::release;
  options.userdata = &arena;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Parse errors are not used; recording each copies the open elements.
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!out || !out->root || htmlMaxDepth(out->root) > kHTMLMaxOpenElements) {
    return capField(std::string(TrimSpace(html)));
  }
  HTMLConv conv;
  return capField(std::string(TrimSpace(conv.blocks(htmlChildren(out->root)))));
}

}  // namespace keplo::connectors::markup
