#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "templates/internal.h"
#include "toolchain/requirement.h"

namespace keplo::templates {

namespace {

constexpr int kMaxTags = 8;
constexpr int kMaxRequirements = 12;
constexpr int kMaxOS = 3;
constexpr int kMaxShowcase = 12;

bool CatalogIn(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

void CatalogSetList(List<std::string>& list, std::vector<std::string> items) { list = List<std::string>(std::move(items)); }

// One line of at most n code points.
bool CatalogLine(std::string_view s, size_t n) { return isOneLine(s) && RuneCount(s) <= n; }

}  // namespace

std::vector<std::string> cleanList(const std::vector<std::string>& list, bool lower) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string v = Trim(entry);
    if (v.empty()) continue;
    if (lower) {
      v = ToLower(v);
      if (std::find(out.begin(), out.end(), v) != out.end()) continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> canonicalRequirements(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : cleanList(list, true)) {
    std::string v = entry;
    if (auto req = toolchain::ParseRequirement(entry)) v = req->String();
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

void normalizeCatalog(TemplateCatalog& c) {
  c.category = Trim(c.category);
  c.subcategory = Trim(c.subcategory);
  c.stack = Trim(c.stack);
  CatalogSetList(c.tags, cleanList(c.tags.items(), true));
  c.level = ToLower(Trim(c.level));
  c.kind = ToLower(Trim(c.kind));
  CatalogSetList(c.platform, cleanList(c.platform.items(), true));
  c.engine = Trim(c.engine);
  c.dimension = ToLower(Trim(c.dimension));
  if (c.featured) c.featured->group = ToLower(Trim(c.featured->group));
  CatalogSetList(c.requires_, canonicalRequirements(c.requires_.items()));
  c.requiresWhen.mutable_items();
  for (TemplateRequiresWhen& group : c.requiresWhen) {
    group.when.answer = Trim(group.when.answer);
    group.when.is = Trim(group.when.is);
    CatalogSetList(group.requires_, canonicalRequirements(group.requires_.items()));
  }
  CatalogSetList(c.os, cleanList(c.os.items(), true));
  CatalogSetList(c.outcome, cleanList(c.outcome.items(), false));
  c.showcase.mutable_items();
  for (TemplateShowcase& s : c.showcase) {
    s.type = ToLower(Trim(s.type));
    s.url = Trim(s.url);
    s.caption = Trim(s.caption);
  }
}

bool CatalogIsZero(const TemplateCatalog& c) {
  return c.category.empty() && c.subcategory.empty() && c.stack.empty() && c.tags.empty() && c.level.empty() &&
         c.order == 0 && c.kind.empty() && c.platform.empty() && c.engine.empty() && c.dimension.empty() &&
         !c.featured && c.requires_.empty() && c.requiresWhen.empty() && c.os.empty() && c.outcome.empty() &&
         c.guideMinutes == 0 && c.showcase.empty();
}

Error validateCatalog(const TemplateCatalog& c) {
  if (Error err = validPlacement(c.category, c.subcategory)) return err;
  if (!CatalogLine(c.stack, 120)) return Invalid(Sprintf("stack must be one line of at most %d characters", 120));
  if (c.tags.size() > kMaxTags) return Invalid(Sprintf("%d tags, at most %d", c.tags.size(), kMaxTags));
  static const RE2 tag_re("^[a-z0-9-]{1,24}$");
  for (const std::string& t : c.tags) {
    if (!RE2::FullMatch(t, tag_re)) return Invalid(Sprintf("tag %q", Shown(t)));
  }
  if (!CatalogIn(c.level, {"", "beginner", "intermediate", "advanced"})) return Invalid(Sprintf("level %q", c.level));
  if (c.order < 0 || c.order > 10000) return Invalid(Sprintf("catalog order %d", c.order));

  if (!CatalogIn(c.kind, {"", "existing-repo", "games", "websites", "web-apps", "apps", "api", "ai", "tools", "shop"})) {
    return Invalid(Sprintf("catalog kind %q", Shown(c.kind)));
  }
  for (const std::string& p : c.platform) {
    if (!CatalogIn(p, {"browser", "desktop", "mobile", "server"})) return Invalid(Sprintf("catalog platform %q", Shown(p)));
  }
  if (!CatalogLine(c.engine, 40)) return Invalid(Sprintf("catalog engine must be one line of at most %d characters", 40));
  if (!c.dimension.empty()) {
    if (!CatalogIn(c.dimension, {"2d", "3d"})) return Invalid(Sprintf("catalog dimension %q", Shown(c.dimension)));
    if (c.kind != "games") return Invalid(Sprintf("catalog dimension %q is for games only", c.dimension));
  }
  if (c.featured) {
    if (!CatalogIn(c.featured->group, {"repo", "new", "popular"})) {
      return Invalid(Sprintf("catalog featured group %q", Shown(c.featured->group)));
    }
    if (c.featured->order < 1 || c.featured->order > 10000) {
      return Invalid(Sprintf("catalog featured order %d", c.featured->order));
    }
  }
  if (c.requires_.size() > kMaxRequirements) {
    return Invalid(Sprintf("%d requirements, at most %d", c.requires_.size(), kMaxRequirements));
  }
  for (const std::string& r : c.requires_) {
    auto parsed = toolchain::ParseRequirement(r);
    if (!parsed) return Invalid(Sprintf("catalog requirement %q: %v", Shown(r), parsed.error()));
  }
  if (c.os.size() > kMaxOS) return Invalid(Sprintf("catalog os lists %d systems, at most %d", c.os.size(), kMaxOS));
  for (const std::string& o : c.os) {
    if (!CatalogIn(o, {"macos", "windows", "linux"})) {
      return Invalid(Sprintf("catalog os %q, one of %s", Shown(o), "macos, windows, linux"));
    }
  }
  if (!c.outcome.empty() && (c.outcome.size() < 2 || c.outcome.size() > 4)) {
    return Invalid(Sprintf("catalog outcome has %d points, %d to %d", c.outcome.size(), 2, 4));
  }
  for (const std::string& point : c.outcome) {
    if (!CatalogLine(point, 120)) {
      return Invalid(Sprintf("catalog outcome point must be one line of at most %d characters", 120));
    }
  }
  if (c.guideMinutes < 0 || c.guideMinutes > 30) {
    return Invalid(Sprintf("catalog guideMinutes %d, %d to %d", c.guideMinutes, 1, 30));
  }
  if (c.showcase.size() > kMaxShowcase) {
    return Invalid(Sprintf("%d showcase entries, at most %d", c.showcase.size(), kMaxShowcase));
  }
  for (const TemplateShowcase& s : c.showcase) {
    if (!CatalogIn(s.type, {"image", "video"})) return Invalid(Sprintf("catalog showcase type %q", Shown(s.type)));
    if (!s.url.starts_with("https://") || !isOneLine(s.url) || s.url.size() > 500) {
      return Invalid(Sprintf("catalog showcase url must be an https address of at most %d bytes", 500));
    }
    if (!CatalogLine(s.caption, 200)) {
      return Invalid(Sprintf("catalog showcase caption must be one line of at most %d characters", 200));
    }
  }
  return {};
}

Error ValidateBuiltIn(const Body& b) {
  if (Error err = Validate(b)) return err;
  const TemplateCatalog& c = b.catalog;
  if (c.category.empty()) return Invalid("a built-in template needs a category");
  if (c.kind.empty()) return Invalid("a built-in template needs catalog.kind");
  std::string derived = KindOf(c.category, c.subcategory);
  if (c.kind != derived) {
    return Invalid(Sprintf("catalog.kind %q does not fit %s/%s (%q)", c.kind, c.category, c.subcategory, derived));
  }
  if (c.platform.empty()) return Invalid("a built-in template needs catalog.platform");
  if (c.kind == "games" && c.dimension.empty()) return Invalid("a game needs catalog.dimension");
  if (c.outcome.empty()) return Invalid("a built-in template needs catalog.outcome");
  if (c.guideMinutes == 0) return Invalid("a built-in template needs catalog.guideMinutes");
  if (c.kind == "games" && !c.subcategory.ends_with("-game-" + c.dimension)) {
    return Invalid(Sprintf("catalog.dimension %q does not fit the subcategory %s", c.dimension, c.subcategory));
  }
  return {};
}

}  // namespace keplo::templates
