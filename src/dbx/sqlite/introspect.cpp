// The schema tree of a SQLite file: server → databases ("main", "temp",
// attached ones) → table and view folders → relations → column, index,
// foreign-key and trigger folders → leaves. Nodes are named by keys of
// "kind:value" segments joined by "/", each value percent-encoded.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "dbx/sqlite/internal.h"
#include "dbx/sqlite/sqlite.h"

namespace keplo::dbx::sqlite {

namespace {

using TreeSegs = std::vector<std::pair<std::string, std::string>>;

int treeHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string treeKeyOf(const TreeSegs& segs) {
  std::string out;
  for (const auto& [k, v] : segs) {
    if (!out.empty()) out.push_back('/');
    out += k;
    out.push_back(':');
    out += PercentEscape(v, "$&+:=@");
  }
  return out;
}

Result<TreeSegs> treeParseKey(std::string_view key) {
  TreeSegs segs;
  if (key.empty()) return segs;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    std::string_view part = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto bad = [&] { return Fail(Errorf("sqlite: bad node key segment %q", part)); };
    size_t colon = part.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    std::string value;
    std::string_view raw = part.substr(colon + 1);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        value.push_back(raw[i]);
        continue;
      }
      int hi = i + 1 < raw.size() ? treeHex(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? treeHex(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return bad();
      value.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    segs.emplace_back(std::string(part.substr(0, colon)), std::move(value));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segs;
}

MetaNode treeFresh(std::string key, std::string name, std::string kind) {
  MetaNode n;
  n.Key = std::move(key);
  n.Name = std::move(name);
  n.Kind = std::move(kind);
  n.Count = -1;
  n.RowEstimate = -1;
  n.SizeBytes = -1;
  return n;
}

// A database name as a quoted identifier.
std::string treeQuote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

constexpr std::string_view kTreeNoSystem = " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";

std::string treeText(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

}  // namespace

Result<MetaNode> SqliteConn::Introspect(const Context& ctx, const IntrospectRequest& req) {
  Result<TreeSegs> segs = treeParseKey(req.NodeKey);
  if (!segs) return Fail(segs.error());
  Result<MetaNode> n = node(ctx, *segs, req.IncludeSystem);
  if (!n) return Fail(n.error());
  if (req.Depth <= 1) return n;
  for (MetaNode& child : n->Children) {
    if (!child.HasChildren) continue;
    Result<MetaNode> deeper = Introspect(ctx, {child.Key, req.Depth - 1, req.IncludeSystem});
    if (!deeper) return Fail(deeper.error());
    child = std::move(*deeper);
  }
  return n;
}

Result<MetaNode> SqliteConn::node(const Context& ctx, const TreeSegs& segs, bool system) {
  std::string kinds;
  for (const auto& [k, v] : segs) {
    if (!kinds.empty()) kinds.push_back('/');
    kinds += k;
  }
  if (kinds != "" && kinds != "db" && kinds != "db/f" && kinds != "db/r" && kinds != "db/r/f") {
    // A leaf is answered without a query; any other path is unknown.
    if (segs.size() == 3) {
      const std::string& k = segs[2].first;
      const char* kind = k == "c"    ? "column"
                         : k == "i"  ? "index"
                         : k == "fk" ? "foreign-key"
                         : k == "tg" ? "trigger"
                                     : nullptr;
      if (kind) return treeFresh(treeKeyOf(segs), segs[2].second, kind);
    }
    return Fail(ErrUnknownNode);
  }
  Result<Handle::Lease> lease = handle_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  Link& link = **lease;
  // Runs one query, handing each row to fn.
  auto query = [&](const std::string& text, std::vector<Value> args,
                   const std::function<void(sqlite3_stmt*)>& fn) -> keplo::Error {
    Result<bool> r = Step(link, ctx, text, args, nullptr, [&](sqlite3_stmt* st) -> Result<bool> {
      fn(st);
      return true;
    });
    return r ? keplo::Error() : r.error();
  };
  std::string filter = system ? "" : std::string(kTreeNoSystem);

  if (segs.empty()) {
    MetaNode n = treeFresh("", cfg_.File, "server");
    n.HasChildren = true;
    keplo::Error err = query("SELECT name FROM pragma_database_list ORDER BY seq", {}, [&](sqlite3_stmt* st) {
      std::string name = treeText(st, 0);
      if (name == "temp" && !system) return;
      MetaNode c = treeFresh(treeKeyOf({{"db", name}}), name, "database");
      c.HasChildren = true;
      n.Children.push_back(std::move(c));
    });
    if (err) return Fail(err);
    n.Count = static_cast<int64_t>(n.Children.size());
    return n;
  }

  const std::string& db = segs[0].second;
  std::string qdb = treeQuote(db);

  if (kinds == "db") {
    MetaNode n = treeFresh(treeKeyOf(segs), db, "database");
    n.HasChildren = true;
    int64_t tables = 0, views = 0;
    keplo::Error err = query("SELECT count(*) FILTER (WHERE type = 'table'), count(*) FILTER (WHERE type = 'view') FROM " +
                                 qdb + ".sqlite_master WHERE type IN ('table', 'view')" + filter,
                             {}, [&](sqlite3_stmt* st) {
                               tables = sqlite3_column_int64(st, 0);
                               views = sqlite3_column_int64(st, 1);
                             });
    if (err) return Fail(err);
    for (auto [id, label, count] : {std::tuple{"tables", "Tables", tables}, std::tuple{"views", "Views", views}}) {
      MetaNode f = treeFresh(treeKeyOf({{"db", db}, {"f", id}}), label, "folder");
      f.Count = count;
      f.HasChildren = count > 0;
      n.Children.push_back(std::move(f));
    }
    n.Count = 2;
    return n;
  }

  if (kinds == "db/f") {
    const std::string& id = segs[1].second;
    std::string type, label;
    if (id == "tables") {
      type = "table", label = "Tables";
    } else if (id == "views") {
      type = "view", label = "Views";
    } else {
      return Fail(ErrUnknownNode);
    }
    MetaNode n = treeFresh(treeKeyOf(segs), label, "folder");
    n.HasChildren = true;
    keplo::Error err = query("SELECT name FROM " + qdb + ".sqlite_master WHERE type = ?" + filter + " ORDER BY name",
                             {Value(type)}, [&](sqlite3_stmt* st) {
                               std::string name = treeText(st, 0);
                               MetaNode c = treeFresh(treeKeyOf({{"db", db}, {"r", name}}), name, type);
                               c.HasChildren = true;
                               n.Children.push_back(std::move(c));
                             });
    if (err) return Fail(err);
    n.Count = static_cast<int64_t>(n.Children.size());
    return n;
  }

  if (kinds == "db/r") {
    const std::string& rel = segs[1].second;
    std::string type;
    bool found = false;
    keplo::Error err =
        query("SELECT type FROM " + qdb + ".sqlite_master WHERE name = ? AND type IN ('table', 'view')",
              {Value(rel)}, [&](sqlite3_stmt* st) {
                if (found) return;
                found = true;
                type = treeText(st, 0);
              });
    if (err) return Fail(err);
    if (!found) return Fail(ErrUnknownNode);
    bool view = type == "view";
    MetaNode n = treeFresh(treeKeyOf(segs), rel, view ? "view" : "table");
    n.HasChildren = true;
    int64_t counts[4] = {0, 0, 0, 0};
    err = query(
        "SELECT (SELECT count(*) FROM pragma_table_info(?1, ?2)), (SELECT count(*) FROM pragma_index_list(?1, ?2)), "
        "(SELECT count(DISTINCT id) FROM pragma_foreign_key_list(?1, ?2)), (SELECT count(*) FROM " +
            qdb + ".sqlite_master WHERE type = 'trigger' AND tbl_name = ?1)",
        {Value(rel), Value(db)}, [&](sqlite3_stmt* st) {
          for (int i = 0; i < 4; ++i) counts[i] = sqlite3_column_int64(st, i);
        });
    if (err) return Fail(err);
    struct Folder {
      const char* id;
      const char* label;
      int at;
      bool on_view;
    };
    for (const Folder& f : {Folder{"columns", "Columns", 0, true}, Folder{"indexes", "Indexes", 1, false},
                            Folder{"foreign-keys", "Foreign keys", 2, false}, Folder{"triggers", "Triggers", 3, true}}) {
      if (view && !f.on_view) continue;
      TreeSegs fk = segs;
      fk.emplace_back("f", f.id);
      MetaNode c = treeFresh(treeKeyOf(fk), f.label, "folder");
      c.Count = counts[f.at];
      c.HasChildren = c.Count > 0;
      n.Children.push_back(std::move(c));
    }
    n.Count = static_cast<int64_t>(n.Children.size());
    return n;
  }

  if (kinds == "db/r/f") {
    const std::string& rel = segs[1].second;
    const std::string& id = segs[2].second;
    MetaNode n = treeFresh(treeKeyOf(segs), id, "folder");
    n.HasChildren = true;
    auto child = [&](const char* seg, const char* kind, std::string value) {
      TreeSegs ck = {segs[0], segs[1], {seg, value}};
      n.Children.push_back(treeFresh(treeKeyOf(ck), value, kind));
      return &n.Children.back();
    };
    std::vector<Value> args = {Value(rel), Value(db)};
    keplo::Error err;
    if (id == "columns") {
      err = query("SELECT name, type, \"notnull\", coalesce(dflt_value, ''), pk FROM pragma_table_info(?1, ?2) ORDER BY cid",
                  args, [&](sqlite3_stmt* st) {
                    MetaNode* c = child("c", "column", treeText(st, 0));
                    c->DataType = treeText(st, 1);
                    c->Nullable = sqlite3_column_int64(st, 2) == 0;
                    c->Default = treeText(st, 3);
                    c->PrimaryKey = sqlite3_column_int64(st, 4) > 0;
                  });
    } else if (id == "indexes") {
      err = query("SELECT l.name, l.\"unique\", l.origin, l.partial, coalesce(m.sql, '') FROM pragma_index_list(?1, ?2) l "
                  "LEFT JOIN " + qdb + ".sqlite_master m ON m.type = 'index' AND m.name = l.name ORDER BY l.name",
                  args, [&](sqlite3_stmt* st) {
                    MetaNode* c = child("i", "index", treeText(st, 0));
                    c->Attrs["unique"] = sqlite3_column_int64(st, 1) == 1 ? "true" : "false";
                    c->Attrs["origin"] = treeText(st, 2);
                    c->Attrs["partial"] = sqlite3_column_int64(st, 3) == 1 ? "true" : "false";
                    c->Attrs["definition"] = treeText(st, 4);
                  });
    } else if (id == "foreign-keys") {
      err = query("SELECT id, \"table\", group_concat(\"from\", ', '), group_concat(coalesce(\"to\", ''), ', '), on_update, "
                  "on_delete FROM (SELECT * FROM pragma_foreign_key_list(?1, ?2) ORDER BY id, seq) GROUP BY id ORDER BY id",
                  args, [&](sqlite3_stmt* st) {
                    std::string parent = treeText(st, 1), from = treeText(st, 2), to = treeText(st, 3);
                    MetaNode* c = child("fk", "foreign-key", std::to_string(sqlite3_column_int64(st, 0)));
                    c->Name = Sprintf("(%s) → %s(%s)", from, parent, to);
                    c->Attrs["references"] = parent;
                    c->Attrs["columns"] = from;
                    c->Attrs["referencedColumns"] = to;
                    c->Attrs["onUpdate"] = treeText(st, 4);
                    c->Attrs["onDelete"] = treeText(st, 5);
                  });
    } else if (id == "triggers") {
      err = query("SELECT name, coalesce(sql, '') FROM " + qdb +
                      ".sqlite_master WHERE type = 'trigger' AND tbl_name = ?1 AND ?2 IS NOT NULL ORDER BY name",
                  args, [&](sqlite3_stmt* st) {
                    MetaNode* c = child("tg", "trigger", treeText(st, 0));
                    c->Attrs["definition"] = treeText(st, 1);
                  });
    } else {
      return Fail(ErrUnknownNode);
    }
    if (err) return Fail(err);
    n.Count = static_cast<int64_t>(n.Children.size());
    return n;
  }

  return Fail(ErrUnknownNode);
}

}  // namespace keplo::dbx::sqlite
