#include "mcpserver/mcpserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/uuid.h"
#include "ipc/dbclient.h"
#include "json/codec.h"
#include "json/record.h"
#include "json/record_codec.h"
#include "json/writer.h"

namespace keplo::mcpserver {

// The JSON-RPC and grant records this server reads.
struct request {
  std::string jsonrpc;
  json::RawJson id;
  std::string method;
  json::RawJson params;
  json::RawJson result;
  json::RawJson error;
};
KEPLO_RECORD(request, (), (jsonrpc, id, method, params, result, error));

struct initializeParams {
  std::string protocolVersion;
};
KEPLO_RECORD(initializeParams, (), (protocolVersion));

struct callParams {
  std::string name;
  json::RawJson arguments;
};
KEPLO_RECORD(callParams, (), (name, arguments));

struct cancelParams {
  json::RawJson requestId;
};
KEPLO_RECORD(cancelParams, (), (requestId));

struct toolArgs {
  std::string connection;
  std::string table;
  std::string statement;
};
KEPLO_RECORD(toolArgs, (), (connection, table, statement));

struct grantFile {
  int v = 0;
  std::string token;
  std::string ipc;
};
KEPLO_RECORD(grantFile, (), (v, token, ipc));

KEPLO_RECORD_CODEC(request)
KEPLO_RECORD_CODEC(initializeParams)
KEPLO_RECORD_CODEC(callParams)
KEPLO_RECORD_CODEC(cancelParams)
KEPLO_RECORD_CODEC(toolArgs)
KEPLO_RECORD_CODEC(grantFile)

namespace {

std::mutex versionMu;
constinit std::string version;  // guarded by versionMu

constexpr size_t kMaxLine = 1'048'576;  // text of one line, without its line feed
constexpr size_t kMaxGrant = 4096;
constexpr Duration kGrantPoll = std::chrono::milliseconds(100);
constexpr Duration kAttachTry = std::chrono::seconds(15);
constexpr Duration kCallLimit = std::chrono::seconds(55);
constexpr Duration kFirstRetry = std::chrono::milliseconds(50);
constexpr Duration kMaxRetry = std::chrono::milliseconds(500);

constexpr std::string_view kNotSetUp =
    "Database access is not set up for this session; restart the session in Keplo.";
constexpr std::string_view kNotAvailable = "Database access is not available for this session.";
constexpr std::string_view kNotRunning = "Keplo is not running";

// The tools, in the order tools/list gives them.
constexpr std::string_view kTools =
    R"({"tools":[)"
    R"({"name":"db_list_connections","description":"List the database connections the user has made readable for this session. Returns each connection's name and engine; use the name in db_describe and db_query.",)"
    R"("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false}},)"
    R"({"name":"db_describe","description":"Describe a readable connection: its tables or collections and their columns. With table, describe only that table.",)"
    R"("inputSchema":{"type":"object","properties":{"connection":{"type":"string","description":"Connection name from db_list_connections"},"table":{"type":"string","description":"Optional table, collection or index name"}},"required":["connection"],"additionalProperties":false},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false}},)"
    R"({"name":"db_query","description":"Run one read-only statement on a readable connection. Accepted forms: SQL SELECT, WITH, VALUES, TABLE or EXPLAIN; MongoDB db.<collection>.find|aggregate|countDocuments|distinct(...); Elasticsearch GET|POST /<index>/_search|_count|_mapping|_field_caps with a JSON body. The result is capped in rows and size; anything that writes is refused.",)"
    R"("inputSchema":{"type":"object","properties":{"connection":{"type":"string","description":"Connection name from db_list_connections"},"statement":{"type":"string","description":"The statement to run"}},"required":["connection","statement"],"additionalProperties":false},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false}})"
    R"(]})";

bool isTool(std::string_view name) {
  return name == "db_list_connections" || name == "db_describe" || name == "db_query";
}

bool lowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Responses, one whole line each.
class writer {
 public:
  explicit writer(int fd) : fd_(fd) {}
  void result(std::string_view id, std::string_view result) { send(id, Sprintf(R"("result":%s)", result)); }
  void error(std::string_view id, int code, std::string_view message) {
    send(id, Sprintf(R"("error":{"code":%d,"message":%s})", code, json::QuoteString(message)));
  }

 private:
  void send(std::string_view id, std::string_view body) {
    std::string line = Sprintf(R"({"jsonrpc":"2.0","id":%s,%s})", id.empty() ? "null" : id, body);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    (void)WriteAll(fd_, line);
  }
  std::mutex mu_;
  int fd_;
};

std::string ipcErrText(const Error& err) {
  if (Is(err, ipc::ErrKeploNotRunning)) return std::string(kNotRunning);
  if (Is(err, ipc::ErrUnknownRequest)) return "Restart Keplo to use database access";
  if (Is(err, ErrDeadlineExceeded)) return "The database call timed out";
  return std::string(kNotAvailable);
}

// The checks of a tool's arguments before anything is sent.
std::string checkArgs(std::string_view tool, const toolArgs& a) {
  if (a.statement.size() > 32'768) return "The statement is longer than 32 KB; send a shorter one.";
  if (a.connection.size() > 64) return "The connection name is longer than 64 bytes.";
  if (a.table.size() > 256) return "The table name is longer than 256 bytes.";
  if (tool == "db_query" && (a.connection.empty() || TrimSpace(a.statement).empty())) {
    return "The connection and statement arguments are required.";
  }
  if (tool == "db_describe" && a.connection.empty()) return "The connection argument is required.";
  return "";
}

class server {
 public:
  server(int out, const Options& o) : out_(out), opts_(o), clock_(o.Clock ? o.Clock : RealClock::Shared()) {
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }

  void serve(int in, const std::string& grant_path) {
    std::thread attacher([this, grant_path] {
      attach(grant_path);
      {
        std::lock_guard lock(mu_);
        ready_ = true;
      }
      cv_.notify_all();
    });
    readLines(in);
    cancel_();
    calls_.Wait();
    attacher.join();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->Shutdown();
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  // Lines of standard input, each handled in order.
  void readLines(int in) {
    std::string line;
    bool too_long = false;
    std::string buf(64 << 10, '\0');
    auto finish = [&] {
      if (too_long) {
        out_.error("", -32700, "Request too long");
      } else {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!TrimSpace(line).empty()) handle(line);
      }
      line.clear();
      too_long = false;
    };
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // a partly read line is dropped
      if (n == 0) {
        if (!line.empty() || too_long) finish();
        return;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        if (!too_long) {
          if (line.size() + part.size() > kMaxLine) {
            too_long = true;
            line.clear();
          } else {
            line.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        finish();
        chunk.remove_prefix(nl + 1);
      }
    }
  }

  void handle(std::string_view line) {
    std::string_view t = TrimSpace(line);
    if (t.starts_with('[')) return out_.error("", -32600, "Batch requests are not supported");
    if (t == "null") return;  // an empty request: nothing to answer
    Result<request> req = json::FromJson<request>(line);
    if (!req) {
      if (!json::RawJson::Make(line)) return out_.error("", -32700, "Parse error");
      return out_.error("", -32600, "Invalid request");
    }
    if (req->method.empty() && (!req->result.empty() || !req->error.empty())) return;  // a client's response
    const bool has_id = !req->id.empty();
    if (has_id) {
      const std::string_view id = req->id.text();
      const bool valid = id.starts_with('"') || id.starts_with('-') || (!id.empty() && id[0] >= '0' && id[0] <= '9');
      if (!valid) return out_.error("", -32600, "Invalid request id");
    }
    const std::string id = has_id ? req->id.text() : "";
    if (req->jsonrpc != "2.0" || req->method.empty()) {
      if (has_id) out_.error(id, -32600, "Invalid request");
      return;
    }
    if (!has_id) {
      if (req->method == "notifications/cancelled") cancelled(req->params);
      return;
    }
    if (req->method == "ping") return out_.result(id, "{}");
    if (req->method == "initialize") return out_.result(id, initialize(req->params));
    if (req->method == "tools/list") return out_.result(id, kTools);
    if (req->method == "tools/call") return toolsCall(id, req->params);
    out_.error(id, -32601, "Method not found");
  }

  static std::string initialize(const json::RawJson& params) {
    std::string want;
    if (!params.IsNull()) {
      if (Result<initializeParams> p = json::FromJson<initializeParams>(params.text())) want = p->protocolVersion;
    }
    const bool known = want == "2024-11-05" || want == "2025-03-26" || want == "2025-06-18" || want == "2025-11-25";
    std::string v;
    {
      std::lock_guard lock(versionMu);
      v = version.empty() ? "dev" : version;
    }
    return Sprintf(R"({"protocolVersion":%s,"capabilities":{"tools":{"listChanged":false}},)"
                   R"("serverInfo":{"name":"keplo_db","version":%s}})",
                   json::QuoteString(known ? want : "2025-06-18"), json::QuoteString(v));
  }

  void cancelled(const json::RawJson& params) {
    if (params.IsNull()) return;
    Result<cancelParams> p = json::FromJson<cancelParams>(params.text());
    if (!p || p->requestId.empty()) return;
    std::lock_guard lock(mu_);
    if (auto it = inflight_.find(p->requestId.text()); it != inflight_.end()) it->second();
  }

  void toolsCall(const std::string& id, const json::RawJson& params) {
    Result<callParams> p = params.IsNull() ? Fail(Error::New("no params")) : json::FromJson<callParams>(params.text());
    if (!p || p->name.empty()) return out_.error(id, -32602, "Invalid params");
    if (!isTool(p->name)) return out_.error(id, -32602, "Unknown tool");
    Context cctx;
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      if (inflight_.contains(id)) return out_.error(id, -32600, "duplicate request id");
      std::tie(cctx, cancel) = WithCancel(ctx_);
      inflight_[id] = cancel;
      calls_.Add();
    }
    std::thread([this, id, cctx, cancel, tool = p->name, args = p->arguments] {
      std::optional<std::pair<std::string, bool>> answer = call(cctx, tool, args);
      {
        std::lock_guard lock(mu_);
        inflight_.erase(id);
      }
      if (answer && !cctx.Err()) {
        out_.result(id, Sprintf(R"({"content":[{"type":"text","text":%s}],"isError":%t})",
                                json::QuoteString(answer->first), answer->second));
      }
      cancel();
      calls_.Done();
    }).detach();
  }

  // The text and error flag of one tool call; none when its context ended
  // first (no response then).
  std::optional<std::pair<std::string, bool>> call(const Context& ctx, const std::string& tool,
                                                   const json::RawJson& raw) {
    std::string fail, addr, token;
    bool detached = false;
    {
      std::unique_lock lock(mu_);
      if (!WaitCondition(ctx, cv_, lock, [&] { return ready_; })) return std::nullopt;
      fail = fail_;
      addr = addr_;
      token = token_;
      detached = detached_;
    }
    if (!fail.empty()) return std::pair{fail, true};
    if (detached) return std::pair{std::string(kNotRunning), true};
    toolArgs a;
    if (!raw.IsNull()) {
      Result<toolArgs> parsed = json::FromJson<toolArgs>(raw.text());
      if (!parsed) return std::pair{std::string("The arguments are not valid for this tool."), true};
      a = std::move(*parsed);
    }
    if (std::string bad = checkArgs(tool, a); !bad.empty()) return std::pair{bad, true};
    Result<Uuid> call_id = Uuid::NewV4();
    if (!call_id) return std::pair{std::string(kNotAvailable), true};
    auto [c, end] = WithTimeout(ctx, kCallLimit);
    Result<ipc::DbReplyMessage> reply =
        ipc::DbCall(c, addr, 1, call_id->String(), token, tool, a.connection, a.table, a.statement);
    end();
    if (!reply) return std::pair{ipcErrText(reply.error()), true};
    return std::pair{reply->text, reply->isError};
  }

  // Reads the grant and attaches; the outcome is left in the fields.
  void attach(const std::string& file) {
    Result<grantFile> g = readGrant(file);
    if (!g) {
      setFail(std::string(kNotSetUp));
      return;
    }
    Result<ipc::DbAttachment> got = dial(g->token, g->ipc);
    if (!got) {
      setFail(ipcErrText(got.error()));
      return;
    }
    if (!got->conn) {
      setFail(got->reply.text.empty() ? std::string(kNotAvailable) : got->reply.text);
      return;
    }
    std::lock_guard lock(mu_);
    addr_ = g->ipc;
    token_ = g->token;
    conn_ = std::make_shared<ipc::Conn>(std::move(*got->conn));
    // The attachment stays open and silent; its end means the application
    // let go of this session.
    reader_ = std::thread([this, conn = conn_] {
      char buf[256];
      for (;;) {
        Result<size_t> n = conn->Read(std::span<char>(buf, sizeof buf));
        if (!n || *n == 0) break;
      }
      std::lock_guard l(mu_);
      detached_ = true;
    });
  }

  void setFail(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }

  Result<ipc::DbAttachment> dial(const std::string& token, const std::string& addr) {
    const SteadyTime end = clock_->Steady() + opts_.AttachWindow;
    Duration wait = kFirstRetry;
    for (;;) {
      auto [c, done] = WithTimeout(ctx_, kAttachTry);
      Result<ipc::DbAttachment> got = ipc::DbAttach(c, addr, 1, token);
      done();
      const bool again = got ? (!got->conn && *got->reply.code == "not_ready")
                             : Is(got.error(), ipc::ErrKeploNotRunning);
      if (!again || clock_->Steady() + wait >= end) return got;
      if (clock_->Sleep(ctx_, wait)) return got;
      wait = std::min(wait * 2, kMaxRetry);
    }
  }

  Result<grantFile> readGrant(const std::string& file) {
    const Error unusable = Error::New("the grant file is not usable");
    struct stat st {};
    const SteadyTime until = clock_->Steady() + opts_.GrantWait;
    for (;;) {
      if (::lstat(file.c_str(), &st) == 0) break;
      if (errno != ENOENT || clock_->Steady() >= until) return Fail(unusable);
      if (clock_->Sleep(ctx_, kGrantPoll)) return Fail(unusable);
    }
    const std::string clean = path::Clean(file);
    const std::string name = path::Base(clean);
    const bool named = name.size() == 38 && name.ends_with(".grant") && lowerHex(name.substr(0, 32), 32);
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxGrant) || !named ||
        path::Base(path::Dir(clean)) != "mcp" || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
      return Fail(unusable);
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(unusable);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(fd);
      return Fail(unusable);
    }
    std::string data;
    char buf[kMaxGrant + 1];
    bool failed = false;
    while (data.size() <= kMaxGrant) {
      ssize_t n = ::read(fd, buf, sizeof buf - data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    ::unlink(file.c_str());  // one use, whatever it holds
    if (failed || data.size() > kMaxGrant) return Fail(unusable);
    Result<grantFile> g = json::FromJson<grantFile>(data);
    if (!g || g->v != 1 || !lowerHex(g->token, 32) || g->ipc.empty()) return Fail(unusable);
    return g;
  }

  writer out_;
  Options opts_;
  std::shared_ptr<const Clock> clock_;
  Context ctx_;
  CancelFunc cancel_;
  WaitGroup calls_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool ready_ = false;  // the attach attempt has finished
  std::string addr_, token_;
  std::shared_ptr<ipc::Conn> conn_;
  std::thread reader_;
  bool detached_ = false;
  std::string fail_;
  std::map<std::string, CancelFunc> inflight_;  // compact request id -> cancel
};

}  // namespace

void SetVersion(std::string v) {
  std::lock_guard lock(versionMu);
  version = std::move(v);
}

int Run(std::span<const std::string> args, int in, int out, int err, const Options& opts) {
  FlagSet fs("mcp", -1);
  std::string* grant = fs.String("grant", "", "path of the grant file");
  if (fs.Parse(args) || grant->empty() || !fs.Args().empty()) {
    (void)WriteAll(err, "usage: keplo mcp --grant <path>\n");
    return 2;
  }
  server s(out, opts);
  s.serve(in, *grant);
  return 0;
}

}  // namespace keplo::mcpserver
