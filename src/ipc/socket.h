// The local socket: where it lives, how the server binds it and how clients
// reach it, how one line is read, and the plain line sender.
//
// The application listens on "run/keplo.sock" in its data folder, or, when
// that path would be 104 bytes or longer (more than a socket address holds
// on every platform the program knows), on a file named after a hash of the
// data folder in a private folder: "keplo" in the user's runtime folder
// (XDG_RUNTIME_DIR, else /run/user/<uid>) when that is a 0700 folder of the
// user (no other user can take the name first), else /tmp/keplo-<uid>. A hook
// whose environment names another runtime folder than the application's
// misses the socket and queues its event, which the drain picks up.
// Every connection carries one request line; the server answers a valid one
// with "ok\n".
//
// Thread-safety: the functions keep no state; any number of clients may run
// at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "ipc/conn.h"

namespace keplo::ipc {

// "ipc: empty line": a line with nothing but line ends.
extern const Error ErrEmptyLine;
// "ipc: line too long".
extern const Error ErrLineTooLong;
// "ipc: no acknowledgement": the server did not answer "ok\n".
extern const Error ErrNoAck;
// "ipc: the socket is served by another user's process": every failed
// connection check wraps it.
extern const Error ErrForeignPeer;
// "ipc: another Keplo instance is listening": Bind found a live server.
extern const Error ErrAnotherInstance;

// The acknowledgement of a valid request.
inline constexpr std::string_view kAck = "ok\n";
// Longest request line the server reads; lines over kMaxLine are accepted
// only for "db_call".
inline constexpr size_t kMaxRequestLine = 262'144;
inline constexpr size_t kMaxLine = 65'536;
// A primary socket path of this many bytes or more moves to the fallback.
inline constexpr size_t kMaxSocketPath = 104;

// The socket path for a data folder.
std::string SocketPath(std::string_view root);
// SocketPath with the runtime folders looked for under runtime_base and in
// xdg (tests give folders of their own; SocketPath gives "/run/user" and the
// environment's XDG_RUNTIME_DIR).
std::string socketPathWith(std::string_view root, std::string_view runtime_base,
                           std::optional<std::string_view> xdg = std::nullopt);
// The private folder of long data folders' sockets: "<XDG_RUNTIME_DIR>/keplo"
// when that variable names a 0700 folder (not a link) of the real user, else
// "<runtime_base>/<real uid>/keplo" when that is one, else fallbackDir().
// xdg stands for the variable; nullopt reads the environment.
std::string longPathDir(std::string_view runtime_base = "/run/user",
                        std::optional<std::string_view> xdg = std::nullopt);
// The private fallback folder "/tmp/keplo-<real uid>".
std::string fallbackDir();

// Creates the socket's folder (guarded: a directory of the current user,
// mode 0700) and the listening socket, replacing a stale socket file. Used by
// the server only.
Result<std::unique_ptr<Listener>> Bind(std::string_view root);

// Connects to the socket of a data folder (DialAddress on SocketPath).
Result<Conn> Dial(const Context& ctx, std::string_view root);
// Connects to an explicit socket path: checks the private folder when the
// path lies in /tmp/keplo-<uid> or in a runtime folder's "keplo", connects
// under ctx, and checks that the peer runs as the same user. A failed check
// wraps ErrForeignPeer.
Result<Conn> DialAddress(const Context& ctx, std::string_view path);

// The server's guard of the socket folder: created with mode 0700, a
// directory (not a link) of the current user, group and other permissions
// removed.
Error ensureSocketDir(const std::string& dir);
// The client's check of the private folder: a directory of the current user
// with mode exactly 0700, else an error wrapping ErrForeignPeer.
Error checkFallbackDir(const std::string& dir);

// The process id of the peer of an accepted connection.
Result<pid_t> PeerPID(const Conn& conn);
// The user id of the peer.
Result<uid_t> peerUID(const Conn& conn);

// A source of bytes for readLineMax: a connection, or a string in tests.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Reads at least one byte, or returns 0 at the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads one line of at most max bytes: the bytes up to the first LF (or the
// end of the stream), trailing CR and LF removed. Bytes after the first LF
// are ignored. Errors: ErrEmptyLine, ErrLineTooLong, or the source's error.
Result<std::string> readLineMax(LineSource& src, size_t max);
Result<std::string> readLineMax(Conn& conn, size_t max);

// Delivers one request line (without its LF) and waits for the
// acknowledgement: dialling within dial_timeout, the exchange within
// exchange_timeout (or ctx's deadline when sooner).
Error Send(const Context& ctx, std::string_view root, std::string_view line, Duration dial_timeout,
           Duration exchange_timeout);

// Reads exactly the three bytes of the acknowledgement; anything else is
// ErrNoAck.
Error readAck(Conn& conn);

}  // namespace keplo::ipc
