// Page records that the contract itself gives behaviour or that the call
// surface names before their owners land: a fenrow's window layout, the
// backup-and-sync switches of the settings (read leniently), and a
// template's catalog section (with its emptiness test); and PageTime, the
// form of every time a page record carries.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "json/record.h"

namespace keplo::contract {

using json::List;
using json::Map;
using json::RawJson;

// A time as the page reads it: RFC 3339 UTC with milliseconds.
inline std::string PageTime(Time t) { return t.UTC().FormatRFC3339Fixed(3); }

// The saved layout of a fenrow's workspace. `dock` is the page's own
// document (a JSON object or null), kept and given back as it came.
struct Layout {
  int64_t version = 0;
  RawJson dock;
  bool overflow = false;
  List<std::string> minimized;
  Map<std::string, bool> windowOverflow;
};
KEPLO_RECORD(Layout, (), (version, dock, overflow, minimized, windowOverflow));

// Which kinds of documents backup and sync carries (the settings' `sync`).
// Read leniently: a bare boolean or null turns all four off; an object
// replaces all four, a missing key reading as off; anything else fails.
// Written as the object with all four keys.
struct SyncSwitches {
  bool settings = false;
  bool fenrow = false;
  bool rules = false;
  bool history = false;
};
KEPLO_RECORD(SyncSwitches, (), (settings, fenrow, rules, history));

struct TemplateFeatured {
  std::string group;  // "repo", "new", "popular"
  int64_t order = 0;
};
KEPLO_RECORD(TemplateFeatured, (), (group, order));

struct TemplateWhen {
  std::string answer;
  std::string is;
};
KEPLO_RECORD(TemplateWhen, (), (answer, is));

struct TemplateRequiresWhen {
  TemplateWhen when;
  List<std::string> requires_;
};
KEPLO_RECORD(TemplateRequiresWhen, (), (when, requires_));

struct TemplateShowcase {
  std::string type;  // "image", "video"
  std::string url;
  std::string caption;
};
KEPLO_RECORD(TemplateShowcase, (), (type, url, caption));

// The catalog section of a template.
struct TemplateCatalog {
  std::string category;
  std::string subcategory;
  std::string stack;
  List<std::string> tags;
  std::string level;
  int64_t order = 0;
  std::string kind;
  List<std::string> platform;
  std::string engine;
  std::string dimension;
  std::optional<TemplateFeatured> featured;
  List<std::string> requires_;
  List<TemplateRequiresWhen> requiresWhen;
  List<std::string> os;
  List<std::string> outcome;
  int64_t guideMinutes = 0;
  List<TemplateShowcase> showcase;

  // True when every field holds its zero value: texts empty, lists without
  // entries (an empty list counts as none), numbers 0, no featured record.
  bool IsZero() const;
};
KEPLO_RECORD(TemplateCatalog, (),
             (category, subcategory, stack, tags, level, order, kind, platform, engine, dimension, featured, requires_,
              requiresWhen, os, outcome, guideMinutes, showcase));

}  // namespace keplo::contract
