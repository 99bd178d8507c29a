// The context parser's state as bytes and back, so that context accounting
// survives a restart without reading a whole transcript again. The bytes are
// one JSON record written by the record codec (the stored form of the cache
// snapshots): its field names and ContextFacts' are the format.
#include <memory>
#include <optional>
#include <string>

#include "agents/claude/adapter.h"
#include "agents/claude/context.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::claude {

// The shapes read from the lines (Go's decoding rules, see json/codec.h).
constexpr int kStateVersion = 1;

struct ctxCallState {
  std::string Name;
  std::string Label;
  std::string ReadPath;
  std::string Command;
};
KEPLO_RECORD(ctxCallState, (), (Name, Label, ReadPath, Command));

struct ctxParserState {
  int Version = 0;
  std::optional<ContextFacts> F;
  json::Map<std::string, ctxCallState> Calls;
  json::List<std::string> Order;
  std::string LastID;
  json::Map<std::string, bool> MCP;
  json::Map<std::string, int64_t> Memory;
};
KEPLO_RECORD(ctxParserState, (), (Version, F, Calls, Order, LastID, MCP, Memory));

KEPLO_RECORD_CODEC(ctxCallState)
KEPLO_RECORD_CODEC(ctxParserState)

namespace {

}  // namespace

// The parser's private state, reached by its friend.
struct contextParserAccess {
  static ctxParserState save(const contextParser& p) {
    ctxParserState st;
    st.Version = kStateVersion;
    st.F = p.f_;
    auto& calls = st.Calls.mutable_items();
    for (const auto& [id, c] : p.calls_) calls.emplace(id, ctxCallState{c.name, c.label, c.readPath, c.command});
    st.Order.mutable_items().assign(p.order_.begin(), p.order_.end());
    st.LastID = p.lastID_;
    auto& mcp = st.MCP.mutable_items();
    for (const std::string& name : p.mcp_) mcp.emplace(name, true);
    st.Memory.mutable_items().insert(p.memory_.begin(), p.memory_.end());
    return st;
  }

  static std::unique_ptr<contextParser> restore(ctxParserState st) {
    auto p = std::make_unique<contextParser>();
    if (st.Version != kStateVersion || !st.F) return p;
    p->f_ = std::move(*st.F);
    if (!p->f_.Tools.filled()) p->f_.Tools = json::Map<std::string, ContextToolTally>::Empty();
    if (!p->f_.Reads.filled()) p->f_.Reads = json::Map<std::string, ContextReadTally>::Empty();
    p->order_.assign(st.Order.items().begin(), st.Order.items().end());
    p->lastID_ = std::move(st.LastID);
    for (auto& [id, c] : st.Calls.mutable_items()) {
      p->calls_.emplace(id, ctxCall{std::move(c.Name), std::move(c.Label), std::move(c.ReadPath), std::move(c.Command)});
    }
    for (const auto& [name, on] : st.MCP.items()) {
      if (on) p->mcp_.insert(name);
    }
    p->memory_.insert(st.Memory.items().begin(), st.Memory.items().end());
    return p;
  }
};

std::optional<std::string> Adapter::ContextParserState(const agents::ContextParser& parser) const {
  const auto* p = dynamic_cast<const contextParser*>(&parser);
  if (p == nullptr) return std::nullopt;
  return json::ToJson(contextParserAccess::save(*p));
}

Result<std::unique_ptr<agents::ContextParser>> Adapter::RestoreContextParser(const KnownSession&,
                                                                             std::string_view state) const {
  Result<ctxParserState> st = json::FromJson<ctxParserState>(state);
  if (!st) return Fail(st.error());
  return std::unique_ptr<agents::ContextParser>(contextParserAccess::restore(std::move(*st)));
}

}  // namespace keplo::agents::claude
