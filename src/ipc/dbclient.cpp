#include "ipc/dbclient.h"

#include "ipc/socket.h"

namespace keplo::ipc {

KEPLO_SENTINEL(ErrKeploNotRunning, "ipc: Keplo is not running");
KEPLO_SENTINEL(ErrUnknownRequest, "ipc: the running Keplo does not know this request");

namespace {

struct exchanged {
  Conn conn;
  DbReplyMessage reply;
};

// One request and its reply; the connection stays open for the caller.
Result<exchanged> dbExchange(const Context& ctx, std::string_view addr, Duration limit, const Message& m) {
  std::string line = encodeMessage(m);
  line.push_back('\n');
  Result<Conn> conn = DialAddress(ctx, addr);
  if (!conn) return Fail(ctx.Err() ? ctx.Err() : ErrKeploNotRunning);
  SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  if (std::optional<SteadyTime> d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conn->SetDeadline(deadline);
  // Ending the context wakes a read or write at once.
  CancelRegistration wake = ctx.OnCancel([c = &*conn] { c->Shutdown(); });
  // A failure reports the context's own error once it ended, the exchange's
  // deadline as a deadline, anything else as given.
  auto fail = [&](const Error& err) -> Error {
    if (Error cerr = ctx.Err()) return cerr;
    if (Is(err, ErrTimeout)) return ErrDeadlineExceeded;
    return err;
  };
  if (Error err = conn->Write(line)) return Fail(fail(Is(err, ErrTimeout) ? err : ErrKeploNotRunning));
  char ack[3];
  size_t have = 0;
  while (have < sizeof(ack)) {
    Result<size_t> n = conn->Read(std::span<char>(ack + have, sizeof(ack) - have));
    if (!n && Is(n.error(), ErrTimeout)) return Fail(fail(n.error()));
    if (!n || *n == 0) return Fail(fail(ErrUnknownRequest));
    have += *n;
  }
  if (std::string_view(ack, sizeof(ack)) != kAck) return Fail(fail(ErrUnknownRequest));
  Result<std::string> reply = readLineMax(*conn, kMaxDbReplyLine);
  if (!reply) return Fail(fail(Is(reply.error(), ErrTimeout) ? reply.error() : ErrKeploNotRunning));
  DecodedMessage d = DecodeMessage(*reply);
  if (d.err || d.message.type != kTypeDbReply || !d.message.dbReply->has_value()) {
    return Fail(fail(Error::New("ipc: unexpected reply")));
  }
  if (Error cerr = ctx.Err()) return Fail(cerr);
  return exchanged{std::move(*conn), **d.message.dbReply};
}

}  // namespace

Result<DbAttachment> DbAttach(const Context& ctx, std::string_view addr, int version, std::string_view token) {
  DbAttachMessage p{.version = version, .token = std::string(token)};
  if (Error err = validDbAttach(p)) return Fail(err);
  Message m;
  m.type = std::string(kTypeDbAttach);
  m.schemaVersion = 1;
  m.dbAttach = p;
  Result<exchanged> x = dbExchange(ctx, addr, kDbAttachLimit, m);
  if (!x) return Fail(x.error());
  DbAttachment out;
  out.reply = std::move(x->reply);
  if (out.reply.isError) return out;  // refused: the connection closes here
  x->conn.SetDeadline(std::nullopt);
  out.conn = std::move(x->conn);
  return out;
}

Result<DbReplyMessage> DbCall(const Context& ctx, std::string_view addr, int version, std::string_view call_id,
                              std::string_view token, std::string_view tool, std::string_view connection,
                              std::string_view table, std::string_view statement) {
  DbCallMessage p{.version = version,
                  .callId = std::string(call_id),
                  .token = std::string(token),
                  .tool = std::string(tool),
                  .connection = std::string(connection),
                  .table = std::string(table),
                  .statement = std::string(statement)};
  if (Error err = validDbCall(p)) return Fail(err);
  Message m;
  m.type = std::string(kTypeDbCall);
  m.schemaVersion = 1;
  m.dbCall = p;
  Result<exchanged> x = dbExchange(ctx, addr, kDbCallLimit, m);
  if (!x) return Fail(x.error());
  x->conn.Close();
  if (x->reply.callId != call_id) return Fail(Error::New("ipc: reply to another call"));
  return std::move(x->reply);
}

}  // namespace keplo::ipc
