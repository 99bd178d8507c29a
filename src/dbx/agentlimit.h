// AgentLimit: the byte budget of one agent connection's network reads.
//
// While armed, every byte read from the server through a wrapped stream
// counts; the first read that takes the count over the maximum closes the
// stream and answers ErrAgentTooMuch, so the driver's next read fails and the
// query ends without reading the rest of its result. Kill closes the last
// wrapped stream from any thread, waking a read blocked on it.
//
// Thread-safe: every field is guarded by mu_, which is never held across
// network I/O (reads and closes happen outside it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "dbx/dbx.h"

namespace keplo::dbx {

// The per-query budget of the adapters that count agent reads.
inline constexpr int64_t kAgentMaxBytes = 16 * 1024 * 1024;

class AgentLimit : public std::enable_shared_from_this<AgentLimit> {
 public:
  // Starts counting from zero with this maximum and clears the trip.
  void Arm(int64_t max);
  // Stops counting; reads between queries are free.
  void Disarm();
  // Returns true iff the count went over the maximum since the last Arm.
  bool Tripped() const;
  // Remembers conn for Kill (replacing an earlier one) and returns a stream
  // over it whose reads count. The limit must be held by a shared_ptr.
  std::shared_ptr<NetConn> Wrap(std::shared_ptr<NetConn> conn);
  // Closes the last wrapped stream, if any.
  void Kill();

  // Called by the wrapped stream with a read's byte count; true when this
  // read took the count over the maximum.
  bool count(size_t n);

 private:
  mutable std::mutex mu_;  // guards every field below
  bool armed_ = false;
  int64_t n_ = 0;
  int64_t max_ = 0;
  bool tripped_ = false;
  std::shared_ptr<NetConn> conn_;
};

}  // namespace keplo::dbx
