// envCache: the agents' environment (the login shell's, scrubbed), read once
// on first use and kept.
//
// The reader reads the environment within a time limit and says whether the
// result is the login shell's or a fallback. The first get reads with 3 s
// under the lock, so concurrent first callers wait for that one read. While
// the kept list is a fallback, every get calls the fallback hook (outside
// the lock); the hook limits itself. refreshWithin reads again without the
// lock and keeps the new list unless it is a fallback and a list is already
// kept: a failed re-read never replaces an earlier environment.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"

namespace keplo::core {

class envCache {
 public:
  struct Resolved {
    std::vector<std::string> env;
    bool ok = false;  // false: a fallback
  };
  using Resolver = std::function<Resolved(Duration limit)>;

  explicit envCache(Resolver resolve) : resolve_(std::move(resolve)) {}

  // The kept environment, read first when none is kept.
  std::vector<std::string> get();
  // Sets the fallback hook; calls it at once when a fallback is kept.
  void setOnFallback(std::function<void()> fn);
  // Reads again within limit; whether the cache took the new read.
  bool refreshWithin(Duration limit);
  // Whether a read is kept, and whether it is a fallback.
  bool resolved();
  bool fallback();

  static constexpr Duration kLimit = std::chrono::seconds(3);

 private:
  Resolver resolve_;
  std::mutex mu_;  // guards the fields below; held during the first read
  std::vector<std::string> env_;
  bool set_ = false;
  bool ok_ = false;
  std::function<void()> on_fallback_;
};

}  // namespace keplo::core
