#include "agents/claude/context.h"

#include <array>
#include <vector>

#include "agents/claude/adapter.h"
#include "agents/claude/transcript_dom.h"
#include "agents/times.h"
#include "base/text.h"

namespace keplo::agents::claude {

namespace sj = simdjson::dom;

namespace {

constexpr size_t kLabelBytes = 160;
constexpr size_t kTodoBytes = 300;
constexpr size_t kReplyBytes = 2000;
constexpr int64_t kImageTokens = 1600;

// Go-typed reads that clear ok on a value of the wrong type.
void str(Elem v, std::string_view& out, bool& ok) {
  if (!getString(v, out)) ok = false;
}
void boolean(Elem v, bool& out, bool& ok) {
  if (!getBool(v, out)) ok = false;
}
void integer(Elem v, int64_t& out, bool& ok) {
  if (!getInt(v, out)) ok = false;
}
// An object member value, or false (and ok cleared) for another JSON type;
// null reads as absent.
bool object(Elem v, sj::object& out, bool& ok) {
  if (v.is_null()) return false;
  if (v.get_object().get(out) != simdjson::SUCCESS) {
    ok = false;
    return false;
  }
  return true;
}

struct ctxUsage {
  int64_t input = 0, cacheCreation = 0, cacheRead = 0, eph5m = 0, eph1h = 0;
};

struct ctxMessage {
  std::string_view id, model;
  OptElem content;
  std::optional<ctxUsage> usage;
};

struct ctxFile {
  std::string_view path, content;
};

struct ctxAttachment {
  std::string_view type;
  std::vector<ctxFile> files;
  std::vector<std::string_view> added, removed;
};

struct ctxCompact {
  std::string_view trigger;
  int64_t pre = 0, post = 0;
};

struct ctxLine {
  std::string_view type, subtype, timestamp;
  bool isSidechain = false, isMeta = false, isCompactSummary = false;
  std::optional<ctxMessage> message;
  std::optional<ctxCompact> compact;
  std::optional<ctxAttachment> attachment;
};

void decodeNames(Elem v, std::vector<std::string_view>& out, bool& ok) {
  if (v.is_null()) return;
  sj::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) {
    ok = false;
    return;
  }
  for (Elem e : arr) {
    std::string_view s;
    str(e, s, ok);
    out.push_back(s);
  }
}

bool decodeCtxLine(Elem root, ctxLine& l) {
  bool ok = true;
  sj::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return false;
  for (auto field : o) {
    const std::string_view k = field.key;
    const Elem v = field.value;
    if (k == "type") {
      str(v, l.type, ok);
    } else if (k == "subtype") {
      str(v, l.subtype, ok);
    } else if (k == "timestamp") {
      str(v, l.timestamp, ok);
    } else if (k == "isSidechain") {
      boolean(v, l.isSidechain, ok);
    } else if (k == "isMeta") {
      boolean(v, l.isMeta, ok);
    } else if (k == "isCompactSummary") {
      boolean(v, l.isCompactSummary, ok);
    } else if (k == "message") {
      sj::object m;
      if (!object(v, m, ok)) continue;
      ctxMessage& msg = l.message.emplace();
      for (auto mf : m) {
        const std::string_view mk = mf.key;
        if (mk == "id") {
          str(mf.value, msg.id, ok);
        } else if (mk == "model") {
          str(mf.value, msg.model, ok);
        } else if (mk == "content") {
          msg.content = getRaw(mf.value);
        } else if (mk == "usage") {
          sj::object u;
          if (!object(mf.value, u, ok)) continue;
          ctxUsage& usage = msg.usage.emplace();
          for (auto uf : u) {
            const std::string_view uk = uf.key;
            if (uk == "input_tokens") {
              integer(uf.value, usage.input, ok);
            } else if (uk == "cache_creation_input_tokens") {
              integer(uf.value, usage.cacheCreation, ok);
            } else if (uk == "cache_read_input_tokens") {
              integer(uf.value, usage.cacheRead, ok);
            } else if (uk == "cache_creation") {
              sj::object cc;
              if (!object(uf.value, cc, ok)) continue;
              for (auto cf : cc) {
                if (cf.key == "ephemeral_5m_input_tokens") {
                  integer(cf.value, usage.eph5m, ok);
                } else if (cf.key == "ephemeral_1h_input_tokens") {
                  integer(cf.value, usage.eph1h, ok);
                }
              }
            }
          }
        }
      }
    } else if (k == "compactMetadata") {
      sj::object c;
      if (!object(v, c, ok)) continue;
      ctxCompact& cm = l.compact.emplace();
      for (auto cf : c) {
        if (cf.key == "trigger") {
          str(cf.value, cm.trigger, ok);
        } else if (cf.key == "preTokens") {
          integer(cf.value, cm.pre, ok);
        } else if (cf.key == "postTokens") {
          integer(cf.value, cm.post, ok);
        }
      }
    } else if (k == "attachment") {
      sj::object a;
      if (!object(v, a, ok)) continue;
      ctxAttachment& att = l.attachment.emplace();
      for (auto af : a) {
        const std::string_view ak = af.key;
        if (ak == "type") {
          str(af.value, att.type, ok);
        } else if (ak == "addedNames") {
          decodeNames(af.value, att.added, ok);
        } else if (ak == "removedNames") {
          decodeNames(af.value, att.removed, ok);
        } else if (ak == "files") {
          if (af.value.is_null()) continue;
          sj::array arr;
          if (af.value.get_array().get(arr) != simdjson::SUCCESS) {
            ok = false;
            continue;
          }
          for (Elem fe : arr) {
            ctxFile file;
            sj::object fo;
            if (fe.is_null()) {
              att.files.push_back(file);
              continue;
            }
            if (fe.get_object().get(fo) != simdjson::SUCCESS) {
              ok = false;
              continue;
            }
            for (auto ff : fo) {
              if (ff.key == "path") {
                str(ff.value, file.path, ok);
              } else if (ff.key == "content") {
                str(ff.value, file.content, ok);
              }
            }
            att.files.push_back(file);
          }
        }
      }
    }
  }
  return ok;
}

struct ctxBlock {
  std::string_view type, id, name, text, tool_use_id;
  OptElem input, content;
  bool is_error = false;
};

// Decodes a content list; false when it is no list or an element does not
// decode (a null element is a zero block).
bool decodeBlocks(const OptElem& raw, std::vector<ctxBlock>& out) {
  if (!raw) return false;
  sj::array arr;
  if (raw->get_array().get(arr) != simdjson::SUCCESS) return false;
  bool ok = true;
  for (Elem e : arr) {
    ctxBlock b;
    if (!e.is_null()) {
      sj::object o;
      if (e.get_object().get(o) != simdjson::SUCCESS) return false;
      for (auto f : o) {
        const std::string_view k = f.key;
        if (k == "type") {
          str(f.value, b.type, ok);
        } else if (k == "id") {
          str(f.value, b.id, ok);
        } else if (k == "name") {
          str(f.value, b.name, ok);
        } else if (k == "text") {
          str(f.value, b.text, ok);
        } else if (k == "tool_use_id") {
          str(f.value, b.tool_use_id, ok);
        } else if (k == "input") {
          b.input = getRaw(f.value);
        } else if (k == "content") {
          b.content = getRaw(f.value);
        } else if (k == "is_error") {
          boolean(f.value, b.is_error, ok);
        }
      }
    }
    if (!ok) return false;
    out.push_back(b);
  }
  return true;
}

struct ctxTodo {
  std::string_view content, status;
};

struct ctxInput {
  std::string_view file_path, notebook_path, path, pattern, command, url, description;
  std::vector<ctxTodo> todos;
};

// Decodes a tool input as far as it goes: a member of the wrong type is left
// empty (a decoding error is ignored, the members read so far stay).
ctxInput decodeInput(const OptElem& raw) {
  ctxInput in;
  if (!raw) return in;
  sj::object o;
  if (raw->get_object().get(o) != simdjson::SUCCESS) return in;
  bool ok = true;
  for (auto f : o) {
    const std::string_view k = f.key;
    if (k == "file_path") {
      str(f.value, in.file_path, ok);
    } else if (k == "notebook_path") {
      str(f.value, in.notebook_path, ok);
    } else if (k == "path") {
      str(f.value, in.path, ok);
    } else if (k == "pattern") {
      str(f.value, in.pattern, ok);
    } else if (k == "command") {
      str(f.value, in.command, ok);
    } else if (k == "url") {
      str(f.value, in.url, ok);
    } else if (k == "description") {
      str(f.value, in.description, ok);
    } else if (k == "todos") {
      sj::array arr;
      if (f.value.is_null() || f.value.get_array().get(arr) != simdjson::SUCCESS) continue;
      for (Elem te : arr) {
        ctxTodo t;
        sj::object to;
        if (!te.is_null() && te.get_object().get(to) == simdjson::SUCCESS) {
          for (auto tf : to) {
            if (tf.key == "content") {
              str(tf.value, t.content, ok);
            } else if (tf.key == "status") {
              str(tf.value, t.status, ok);
            }
          }
        }
        in.todos.push_back(t);
      }
    }
  }
  return in;
}

bool given(std::string_view s) { return !TrimSpace(s).empty(); }

// A text's first line after trimming.
std::string firstLineOf(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t nl = t.find('\n');
  if (nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(TrimSpace(t));
}

// The estimated tokens of a tool result's raw content.
int64_t resultTokens(const OptElem& raw) {
  if (!raw) return 0;
  if (raw->type() == sj::element_type::STRING) return tokenEstimate(raw->get_string().value_unsafe().size());
  sj::array arr;
  if (raw->get_array().get(arr) == simdjson::SUCCESS) {
    int64_t sum = 0;
    bool ok = true;
    for (Elem e : arr) {
      std::string_view type, text;
      sj::object o;
      if (!e.is_null()) {
        if (e.get_object().get(o) != simdjson::SUCCESS) {
          ok = false;
          break;
        }
        for (auto f : o) {
          if (f.key == "type") {
            str(f.value, type, ok);
          } else if (f.key == "text") {
            str(f.value, text, ok);
          }
        }
      }
      if (!ok) break;
      sum += type == "image" ? kImageTokens : tokenEstimate(text.size());
    }
    if (ok) return sum;
  }
  return tokenEstimate(rawText(raw).size());
}

constexpr std::array<std::string_view, 8> kNotPrompts = {
    "<command-", "<local-command", "<system-reminder>", "<task-notification>",
    "Caveat: ",  "[Request interrupted", "/compact", "/clear",
};

bool validModel(std::string_view model) { return !model.empty() && model[0] != '<'; }

}  // namespace

contextParser::contextParser() { f_.SizesEstimated = true; }

ContextFacts contextParser::Facts() const {
  ContextFacts out = f_;
  std::vector<ContextMemoryFile>& files = out.MemoryFiles.mutable_items();
  files.clear();
  for (const auto& [path, tokens] : memory_) files.push_back({path, tokens});
  out.McpTools = static_cast<int>(mcp_.size());
  size_t bytes = 0;
  for (const std::string& name : mcp_) bytes += name.size() + 1;
  out.McpToolTokens = tokenEstimate(bytes);
  return out;
}

namespace {

// The parser's steps, over one decoded line.
struct lineFold {
  ContextFacts& f;
  std::unordered_map<std::string, ctxCall>& calls;
  std::deque<std::string>& order;
  std::string& lastID;
  std::set<std::string, std::less<>>& mcp;
  std::map<std::string, int64_t, std::less<>>& memory;
  const ctxLine& line;
  Time at;

  void attachment(const ctxAttachment& a) {
    if (a.type == "instructions") {
      for (const ctxFile& file : a.files) {
        if (file.path.empty()) continue;
        memory[std::string(file.path)] = tokenEstimate(file.content.size());
      }
    } else if (a.type == "deferred_tools_delta") {
      for (std::string_view name : a.added) {
        if (name.starts_with("mcp__")) mcp.emplace(name);
      }
      for (std::string_view name : a.removed) {
        auto it = mcp.find(name);
        if (it != mcp.end()) mcp.erase(it);
      }
    }
  }

  void assistant(const ctxMessage& m) {
    if (validModel(m.model)) f.Model = std::string(m.model);
    if (m.usage && validModel(m.model)) {
      const ctxUsage& u = *m.usage;
      if (u.eph1h > 0) {
        f.CacheTTL = kHour;
      } else if (u.eph5m > 0) {
        f.CacheTTL = 5 * kMinute;
      }
      const int64_t used = u.input + u.cacheCreation + u.cacheRead;
      std::vector<ContextTurn>& turns = f.Turns.mutable_items();
      if (!m.id.empty() && m.id == lastID && !turns.empty()) {
        ContextTurn& last = turns.back();
        last.Used = std::max(last.Used, used);
        last.Input = std::max(last.Input, used);
        last.CacheRead = std::max(last.CacheRead, u.cacheRead);
        f.Used = last.Used;
      } else if (used > 0) {
        f.AddTurn(at, used, used, u.cacheRead);
      }
      lastID = std::string(m.id);
    }
    std::vector<ctxBlock> blocks;
    if (!decodeBlocks(m.content, blocks)) return;
    std::string reply;
    for (const ctxBlock& b : blocks) {
      if (b.type == "text") {
        std::string_view t = TrimSpace(b.text);
        if (t.empty()) continue;
        if (!reply.empty()) reply += "\n\n";
        reply += t;
      } else if (b.type == "tool_use") {
        call(b);
      }
    }
    if (!reply.empty()) f.LastReply = ClipText(reply, kReplyBytes);
  }

  void call(const ctxBlock& b) {
    const ctxInput in = decodeInput(b.input);
    ctxCall c;
    c.name = std::string(b.name);
    std::string_view label;
    if (b.name == "Bash") {
      c.command = std::string(in.command);
      if (given(in.description)) {
        c.label = std::string(in.description);
      } else {
        c.label = firstLineOf(in.command);
      }
    } else if (b.name == "Read" || b.name == "NotebookRead") {
      c.readPath = std::string(given(in.file_path) ? in.file_path : in.notebook_path);
      c.label = c.readPath;
    } else if (b.name == "TodoWrite") {
      std::vector<ContextTodo>& todos = f.Todos.mutable_items();
      todos.clear();
      for (const ctxTodo& t : in.todos) {
        std::string text = ClipText(t.content, kTodoBytes);
        if (text.empty()) continue;
        todos.push_back({std::move(text), std::string(t.status)});
      }
    } else {
      for (std::string_view s : {in.file_path, in.path, in.pattern, in.url, in.description}) {
        if (given(s)) {
          c.label = std::string(s);
          break;
        }
      }
    }
    c.label = ClipText(c.label, kLabelBytes);
    if (b.id.empty()) return;
    std::string id(b.id);
    if (!calls.contains(id)) order.push_back(id);
    calls[id] = std::move(c);
    while (order.size() > contextParser::kMaxCalls) {
      calls.erase(order.front());
      order.pop_front();
    }
  }

  void user(const ctxMessage& m) {
    if (!m.content) return;
    if (m.content->type() == sj::element_type::STRING) {
      prompt(m.content->get_string().value_unsafe());
      return;
    }
    std::vector<ctxBlock> blocks;
    if (!decodeBlocks(m.content, blocks)) return;
    std::string text;
    bool any = false;
    for (const ctxBlock& b : blocks) {
      if (b.type == "text") {
        if (any) text += "\n";
        text += b.text;
        any = true;
      } else if (b.type == "tool_result") {
        result(b);
      }
    }
    if (any) prompt(text);
  }

  void prompt(std::string_view raw) {
    std::string_view text = TrimSpace(raw);
    if (text.starts_with("<command-name>/clear</command-name>")) {
      f.Compacted(at, "clear", 0, 0);
      f.Used = 0;
      lastID.clear();
      return;
    }
    if (line.isMeta || line.isCompactSummary || text.empty()) return;
    for (std::string_view p : kNotPrompts) {
      if (text.starts_with(p)) return;
    }
    f.AddPrompt(text);
  }

  void result(const ctxBlock& b) {
    ctxCall c{"unknown", "", "", ""};
    auto it = calls.find(std::string(b.tool_use_id));
    if (it != calls.end()) {
      c = std::move(it->second);
      calls.erase(it);
    }
    const int64_t tokens = resultTokens(b.content);
    f.AddToolResult(c.name, c.label, tokens);
    if (!c.readPath.empty() && !b.is_error) {
      ContextReadTally& r = f.Reads.mutable_items()[c.readPath];
      r.Count++;
      r.Tokens += tokens;
    }
    if (b.is_error && !c.command.empty()) f.AddFailedCommand(c.command);
    const TestCommandResult tc = TestCommand(c.command);
    if (tc.test) f.AddTestRun(at, tc.known, !b.is_error, c.command);
  }
};

}  // namespace

void contextParser::Line(int64_t /*number*/, std::string_view raw) {
  if (raw.find("\"assistant\"") == std::string_view::npos && raw.find("\"user\"") == std::string_view::npos &&
      raw.find("\"compact_boundary\"") == std::string_view::npos &&
      raw.find("\"attachment\"") == std::string_view::npos) {
    return;
  }
  Parsed parsed(raw);
  if (!parsed.ok()) return;
  ctxLine l;
  if (!decodeCtxLine(parsed.root(), l) || l.isSidechain) return;
  lineFold fold{f_, calls_, order_, lastID_, mcp_, memory_, l, ParseTime(l.timestamp)};
  if (l.type == "system" && l.subtype == "compact_boundary") {
    std::string_view kind = "auto";
    int64_t pre = 0, post = 0;
    if (l.compact) {
      if (l.compact->trigger == "manual") kind = "manual";
      pre = l.compact->pre;
      post = l.compact->post;
    }
    f_.Compacted(fold.at, kind, pre, post);
    lastID_.clear();
  } else if (l.type == "attachment" && l.attachment) {
    fold.attachment(*l.attachment);
  } else if (l.type == "assistant" && l.message) {
    fold.assistant(*l.message);
  } else if (l.type == "user" && l.message) {
    fold.user(*l.message);
  }
}

std::string oneLine(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view part = TrimSpace(text.substr(start, nl - start));
    if (!part.empty()) {
      if (!out.empty()) out += "; ";
      out += part;
    }
    start = nl + 1;
  }
  return out;
}

std::string compactCommand(std::string_view instructions) {
  std::string line = oneLine(instructions);
  if (line.empty()) return "/compact";
  return "/compact " + line;
}

std::vector<ContextFile> Adapter::ContextFiles(const KnownSession& s) const {
  std::string path = transcript(s);
  if (path.empty()) return {};
  return {ContextFile{std::move(path), false}};
}

std::unique_ptr<agents::ContextParser> Adapter::NewContextParser(const KnownSession& /*s*/) const {
  return std::make_unique<contextParser>();
}

std::string Adapter::CompactCommand(std::string_view instructions) const { return compactCommand(instructions); }

std::string Adapter::ClearCommand() const { return "/clear"; }

}  // namespace keplo::agents::claude
