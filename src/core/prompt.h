// The small shapes of prompt entry and delivery that are not methods of the
// hub: the ownerless tile input lock, the per-session input gate, the
// matcher that recognises a pasted prompt in an agent's input box, the held
// prompt of a tile, and the pure text rules (log tokens, prompt size, typed
// lines, slash commands, panel keys, image lines, screen shapes).
//
// Thread-safety: the pure functions are thread-safe; ownerlessMutex,
// inputGate and heldState guard themselves (each with one leaf lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/capabilities.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace keplo::core {

// A mutex that any thread may unlock: a key sequence started on a page
// call's thread may be finished (and the lock let go) by a background task.
// Meets the Lockable requirements, so std::lock_guard and std::unique_lock
// work with it.
class ownerlessMutex {
 public:
  void lock() { sem_.acquire(); }
  bool try_lock() { return sem_.try_acquire(); }
  void unlock() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
};

// The input gate: counts the prompts, answers and control changes in flight
// per session, and lets the run of an approved plan shut the door and wait
// until the session is quiet. The gate's mutex is held only while a hold is
// read or changed; enterPlan waits without it.
class inputGate {
 public:
  using Release = std::function<void()>;

  // Admits one input for the session: its release (runs once however often
  // it is called), or an empty function when a plan run holds the session.
  // Never waits.
  Release enter(std::string_view id);
  // Shuts the gate for a plan run: waits until the inputs in flight are
  // released (at most `wait` on the clock), then returns the release that
  // reopens the gate. Errors: run_in_auto_busy while another plan run holds
  // the session; conflict when ctx ends or the wait passes (the gate is
  // reopened then).
  Result<Release> enterPlan(const Context& ctx, std::string_view id, Duration wait, const Clock& clock);
  // Inputs in flight for the session, and whether a plan run holds it (tests).
  std::pair<int, bool> state(std::string_view id);

 private:
  struct idleSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool timedOut = false;
  };
  struct hold {
    int calls = 0;
    bool plan = false;
    uint64_t run = 0;  // the plan run that set `plan`
    std::shared_ptr<idleSignal> idle;
  };
  void releaseCall(const std::string& id);
  void releasePlan(const std::string& id, uint64_t run);

  std::mutex mu_;  // guards sessions_, runs_
  std::map<std::string, hold, std::less<>> sessions_;
  uint64_t runs_ = 0;
};

// Recognises a prompt in the agent's input box after it was pasted.
struct promptMatcher {
  int images = 0;    // lines of the prompt that are image paths
  int lines = 0;     // line feeds of the text body
  std::string body;  // the text body without white space
  std::string snap;  // the box read after the paste, before Enter, without white space

  // Whether the box text shows this prompt (lengths in bytes).
  bool ours(const agents::InputReader& reader, std::string_view box) const;
};
promptMatcher newPromptMatcher(std::string_view text);

// A prompt the agent did not take: it still sits in the input box.
struct heldPrompt {
  promptMatcher m;
  std::string text;
  Time since;  // when its paste began (wall time, as the hook's stamp)
};

// The tile's held prompt; at most one.
class heldState {
 public:
  void set(std::shared_ptr<const heldPrompt> h) {
    std::lock_guard lock(mu_);
    h_ = std::move(h);
  }
  std::shared_ptr<const heldPrompt> get() const {
    std::lock_guard lock(mu_);
    return h_;
  }
  // Drops the held prompt only when it is still `h` (a later one stays).
  void dropIf(const std::shared_ptr<const heldPrompt>& h) {
    std::lock_guard lock(mu_);
    if (h_ == h) h_.reset();
  }

 private:
  mutable std::mutex mu_;  // guards h_; a leaf
  std::shared_ptr<const heldPrompt> h_;
};

// ---- Pure rules

// The size and emptiness rule of prompt texts: invalid_argument "prompt
// longer than %d characters" above 2,000,000 code points (an invalid byte
// counts one); "prompt is empty" for a blank text unless allowed.
Error checkPrompt(std::string_view text, bool allow_empty);
// Whether the prompt is typed key by key: trimmed, 2 to 200 bytes, no
// control character at all (C0, DEL, C1: such text goes through the
// cleaned paste), a second byte that is neither a blank nor the first, and
// a first byte that is the one-key binding of a "command", "bash" or
// "memory" action in the adapter's key map.
bool typedLine(const agents::Adapter* adapter, std::string_view text);
// The command word of a slash command, lower case with its slash; none for
// an ordinary prompt.
std::optional<std::string> slashCommand(std::string_view text);
// The bytes of a key the page sends to a menu panel: a named key of the
// panel key table, or one printable character.
Result<std::string> panelKeyBytes(std::string_view key);
// The image paths of the prompt's lines (quotes removed).
std::vector<std::string> promptImages(std::string_view text);
// How long to wait for the image chips: 3 s plus 1 s per whole MiB of the
// files (unreadable ones count 0), at most 30 s.
Duration imageWait(const std::vector<std::string>& paths);
// One line describing the screen's tail, for log lines.
std::string promptShape(const std::vector<std::string>& rows);
// The text without any white space (Unicode).
std::string squashSpace(std::string_view s);

// Timing of prompt delivery.
inline constexpr Duration kScreenPoll = std::chrono::milliseconds(40);
inline constexpr Duration kTypeGap = std::chrono::milliseconds(8);
inline constexpr Duration kBeforeEnter = std::chrono::milliseconds(50);
inline constexpr Duration kPromptBack = std::chrono::seconds(3);
inline constexpr Duration kFreshBoxWithin = std::chrono::seconds(20);
inline constexpr Duration kFreshBoxQuiet = std::chrono::milliseconds(500);
inline constexpr Duration kQuietWait = std::chrono::seconds(2);
inline constexpr Duration kQuietNeeded = std::chrono::milliseconds(150);
inline constexpr Duration kChipsUnknown = std::chrono::seconds(1);
inline constexpr Duration kProofBase = std::chrono::milliseconds(1500);
inline constexpr Duration kProofPerImage = std::chrono::milliseconds(500);
inline constexpr Duration kProofMax = std::chrono::seconds(3);
inline constexpr Duration kBlankProof = std::chrono::milliseconds(300);
inline constexpr Duration kBoxWait = std::chrono::milliseconds(300);
inline constexpr Duration kSecondResubmit = std::chrono::milliseconds(700);
inline constexpr Duration kPasteRetry = std::chrono::milliseconds(200);
inline constexpr Duration kPasteWait = std::chrono::seconds(10);
inline constexpr Duration kFirstPromptWait = std::chrono::seconds(30);
inline constexpr Duration kSleepEndWait = std::chrono::seconds(5);
inline constexpr Duration kSleepEndStep = std::chrono::milliseconds(20);
inline constexpr Duration kKeyGap = std::chrono::milliseconds(120);
inline constexpr int kMaxPromptRunes = 2000000;

}  // namespace keplo::core
