// The template store: featured templates (built in) and stored ones (a file
// templates/<id>.json plus an index row); listing, reading, saving, deleting.
#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/templatestore/service.h"

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/uuid.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "store/errors.h"
#include "templates/body.h"

namespace keplo::core::templatestore {

namespace tpl = keplo::templates;

namespace {

std::optional<std::string> viewTime(Time t) {
  if (t.IsZero()) return std::nullopt;
  return contract::PageTime(t);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool storedID(std::string_view id) {
  static const RE2 re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return RE2::FullMatch(id, re);
}

contract::FenrowTemplate templateView(std::string_view id, std::string_view source,
                                      const std::optional<store::Template>& row, const tpl::Body& body) {
  tpl::Body b = tpl::Clone(body);
  tpl::Normalize(b);
  contract::FenrowTemplate v;
  if (auto decoded = json::FromJson<contract::FenrowTemplate>(json::ToJson(b)); decoded.has_value()) {
    v = std::move(*decoded);
  }
  if (v.i18n.empty()) v.i18n = contract::Map<std::string, contract::RawJson>::Empty();
  v.id = std::string(id);
  v.source = std::string(source);
  const bool isFeatured = source == "featured";
  v.sourceTemplateId = isFeatured ? std::string(id) : std::string();
  v.scope = isFeatured ? std::string() : (row && !row->Scope.empty() ? row->Scope : std::string("user"));
  if (!isFeatured && row) {
    v.createdAt = viewTime(row->CreatedAt);
    v.updatedAt = viewTime(row->UpdatedAt);
  }
  if (row) v.usedAt = viewTime(row->UsedAt);
  return v;
}

tpl::Body bodyOf(const contract::FenrowTemplate& v) {
  tpl::Body b;
  if (auto decoded = json::FromJson<tpl::Body>(json::ToJson(v)); decoded.has_value()) b = std::move(*decoded);
  b.i18n = {};
  tpl::Normalize(b);
  return b;
}

Error templateErr(const Error& err) {
  if (!err) return err;
  if (Is(err, tpl::ErrInvalid) || Is(err, tpl::ErrNewer)) return apiError("invalid_argument", err.message(), err);
  return mapErr(err);
}

const std::vector<tpl::Featured>& Service::featured() {
  std::call_once(featuredOnce_, [this] {
    ++featuredLoads_;
    auto list = n_.loadFeatured ? n_.loadFeatured() : tpl::LoadFeatured();
    if (!list.has_value()) {
      logf("core: featured templates: %v", list.error());
      return;
    }
    featuredList_ = std::move(*list);
  });
  return featuredList_;
}

Result<std::string> Service::templatePath(std::string_view id) const {
  if (!storedID(id)) return Fail(apiError("not_found", Sprintf("template %q", id)));
  return path::Join(n_.root, "templates", std::string(id) + ".json");
}

Result<tpl::Body> Service::readTemplateFile(std::string_view id) const {
  auto p = templatePath(id);
  if (!p) return Fail(p.error());
  auto data = ReadFileBounded(*p, 2u << 20);
  if (!data) return Fail(data.error());
  auto parsed = tpl::Parse(*data);
  if (!parsed) return Fail(parsed.error());
  return std::move(parsed->body);
}

Result<std::vector<templateEntry>> Service::templateEntries(const Context& ctx) {
  auto rows = n_.st->Templates.List(ctx);
  if (!rows) return Fail(mapErr(rows.error()));
  std::vector<templateEntry> out;
  for (const tpl::Featured& f : featured()) {
    templateEntry e{f.id, "featured", f.body, std::nullopt};
    for (const store::Template& r : *rows) {
      if (r.ID == f.id) e.row = r;
    }
    out.push_back(std::move(e));
  }
  for (const store::Template& r : *rows) {
    if (r.Source == "featured") continue;
    auto body = readTemplateFile(r.ID);
    if (!body) {
      logf("core: template %s: %v", r.ID, body.error());
      continue;
    }
    out.push_back(templateEntry{r.ID, r.Source, std::move(*body), r});
  }
  return out;
}

void Service::decorate(const Context& ctx, contract::FenrowTemplate& v) {
  v.teamShared = false;
  v.teamAuthor.clear();
  v.teamEditable = v.source != "featured";
  if (v.source == "featured" || !storedID(v.id)) return;
  auto rec = n_.st->TeamTemplates.Get(ctx, v.id);
  if (rec.has_value()) {
    v.teamShared = true;
    v.teamAuthor = rec->AuthorName;
  }
}

Result<std::vector<contract::FenrowTemplate>> Service::ListTemplates(const Context& ctx) {
  auto entries = templateEntries(ctx);
  if (!entries) return Fail(entries.error());
  std::vector<contract::FenrowTemplate> out;
  out.reserve(entries->size());
  for (const templateEntry& e : *entries) {
    contract::FenrowTemplate v = templateView(e.id, e.source, e.row, e.body);
    decorate(ctx, v);
    out.push_back(std::move(v));
  }
  return out;
}

Result<contract::FenrowTemplate> Service::GetTemplate(const Context& ctx, std::string_view id) {
  if (startsWith(id, "featured:")) {
    for (const tpl::Featured& f : featured()) {
      if (f.id != id) continue;
      std::optional<store::Template> row;
      if (auto r = n_.st->Templates.Get(ctx, id); r.has_value()) row = *r;
      contract::FenrowTemplate v = templateView(f.id, "featured", row, f.body);
      decorate(ctx, v);
      return v;
    }
    return Fail(apiError("not_found", Sprintf("template %q", id)));
  }
  if (!storedID(id)) return Fail(apiError("not_found", Sprintf("template %q", id)));
  auto row = n_.st->Templates.Get(ctx, id);
  if (!row) return Fail(mapErr(row.error()));
  auto body = readTemplateFile(id);
  if (!body) {
    if (IsNotExist(body.error())) return Fail(apiError("not_found", Sprintf("template %q has no file", id)));
    return Fail(apiError("internal", Sprintf("template %s: %v", id, body.error()), body.error()));
  }
  contract::FenrowTemplate v = templateView(id, row->Source, *row, *body);
  decorate(ctx, v);
  return v;
}

Result<contract::FenrowTemplate> Service::SaveTemplate(const Context& ctx, contract::FenrowTemplate t) {
  if (startsWith(t.id, "featured:") || t.source == "featured") {
    return Fail(apiError("conflict", "featured templates are read-only; duplicate one to edit it"));
  }
  std::string source = t.source.empty() ? std::string("user") : t.source;
  if (!(source == "user" || source == "imported" || (source == "team" && !t.id.empty()))) {
    return Fail(apiError("invalid_argument", Sprintf("template source %q", source)));
  }
  if (!(t.scope.empty() || t.scope == "user" || t.scope == "team")) {
    return Fail(apiError("invalid_argument", Sprintf("template scope %q", t.scope)));
  }
  t.catalog.featured.reset();
  t.catalog.showcase = {};
  tpl::Body body = bodyOf(t);
  if (Error e = tpl::ValidateAuthored(body)) return Fail(templateErr(e));
  std::string id = t.id;
  if (!id.empty()) {
    if (!storedID(id)) return Fail(apiError("not_found", Sprintf("template %q", id)));
    auto row = n_.st->Templates.Get(ctx, id);
    if (!row) return Fail(mapErr(row.error()));
    if ((row->Source == "team") != (source == "team")) {
      return Fail(apiError("conflict", "a team template stays a team template; duplicate it to make your own"));
    }
    // Not in a team: the save is never a shared one.
  } else {
    auto u = Uuid::NewV4();
    if (!u) return Fail(apiError("internal", Sprintf("template: %v", u.error()), u.error()));
    id = u->String();
  }
  auto doc = tpl::Marshal(body);
  if (!doc) return Fail(apiError("internal", Sprintf("template: %v", doc.error()), doc.error()));
  const std::string folder = path::Join(n_.root, "templates");
  if (auto made = MkdirAll(folder, 0700); !made) {
    return Fail(apiError("internal", Sprintf("templates folder: %v", made.error()), made.error()));
  }
  auto p = templatePath(id);
  if (!p) return Fail(p.error());
  if (Error e = WriteFileAtomic(*p, *doc, 0600)) {
    return Fail(apiError("internal", Sprintf("write template: %v", e), e));
  }
  auto stored = n_.st->Templates.Put(ctx, id, body.name, source, t.scope);
  if (!stored) return Fail(mapErr(stored.error()));
  logf("core: template %s saved (%s)", id, source);
  contract::FenrowTemplate v = templateView(id, source, *stored, body);
  decorate(ctx, v);
  return v;
}

Error Service::removeTemplate(const Context& ctx, std::string_view id) {
  if (Error e = n_.st->Templates.Delete(ctx, id)) return mapErr(e);
  if (Error e = n_.st->TeamTemplates.Delete(ctx, id)) logf("core: template %s: remove its team row: %v", id, e);
  if (Error e = n_.st->TemplateDrafts.DeleteForTemplate(ctx, id)) logf("core: template %s: remove its drafts: %v", id, e);
  if (auto p = templatePath(id); p.has_value()) {
    if (::unlink(p->c_str()) != 0 && errno != ENOENT) {
      logf("core: template %s: remove file: %v", id, Errorf("%s: %s", *p, std::strerror(errno)));
    }
  }
  return {};
}

Error Service::DeleteTemplate(const Context& ctx, std::string_view id) {
  if (startsWith(id, "featured:")) return apiError("conflict", "featured templates cannot be deleted");
  if (!storedID(id)) return apiError("not_found", Sprintf("template %q", id));
  auto row = n_.st->Templates.Get(ctx, id);
  if (!row) return mapErr(row.error());
  // Not in a team: nothing to unshare.
  if (Error e = removeTemplate(ctx, id)) return e;
  logf("core: template %s deleted", id);
  return {};
}

}  // namespace keplo::core::templatestore
