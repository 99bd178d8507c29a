// Test fixtures of the conversation store: the agent's summary database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agents/agy/store.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "sqlite/sqlite.h"

namespace keplo::agents::agy::testing {

// The agent's summary database, in write-ahead-log mode with checkpoints
// off: while the writer stays open, new rows live only in the "-wal" file.
class SummaryDB {
 public:
  SummaryDB(const std::string& root, bool old_schema = false) {
    EXPECT_OK(MkdirAll(root, 0755));
    auto c = sqlite::Conn::Open(path::Join(root, kSummaryDB), sqlite::Conn::StoreFlags());
    EXPECT_OK(c);
    conn_ = std::move(*c);
    EXPECT_OK(conn_->Exec("PRAGMA journal_mode=WAL"));
    EXPECT_OK(conn_->Exec("PRAGMA wal_autocheckpoint=0"));
    std::string cols =
        "conversation_id TEXT PRIMARY KEY, title TEXT, last_modified_time TEXT, last_user_input_time TEXT, "
        "workspace_uris TEXT, parent_conversation_id TEXT, nesting_depth INTEGER, agent_name TEXT";
    if (!old_schema) cols += ", status TEXT, killed BOOLEAN";
    EXPECT_OK(conn_->Exec("CREATE TABLE conversation_summaries (" + cols + ")"));
    old_ = old_schema;
  }
  struct Row {
    std::optional<std::string> id, title, modified, input, uris, parent;
    int64_t depth = 0;
    std::optional<std::string> agent = "main", status;
    std::optional<int64_t> killed;
  };
  void Add(const Row& r) {
    auto st = conn_->Prepare(old_ ? "INSERT INTO conversation_summaries VALUES (?,?,?,?,?,?,?,?)"
                                  : "INSERT INTO conversation_summaries VALUES (?,?,?,?,?,?,?,?,?,?)");
    ASSERT_OK(st);
    st->BindAll(r.id, r.title, r.modified, r.input, r.uris, r.parent, r.depth, r.agent);
    if (!old_) {
      st->Bind(9, r.status);
      st->Bind(10, r.killed);
    }
    ASSERT_OK(st->Run());
  }
  sqlite::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<sqlite::Conn> conn_;
  bool old_ = false;
};

inline std::string Uris(std::string_view first) { return std::string("[\"") + std::string(first) + "\"]"; }

}  // namespace keplo::agents::agy::testing
