// The window adapters: what the hub is handed to reach the window
// (windowEmitter for its Emitter, windowDesktop for Desktop, windowDialogs
// for FileDialogs) and the object Native bound to the page beside the hub.
// All of them act only once the window exists: the start-up callback hands
// them the window context (setContext); before that events are dropped, the
// desktop and the folder picker do nothing and the file panels fail with
// "the window is not up yet".
//
// Locks: windowEmitter::mu_ (a read-write lock) guards the window context;
// the adapters read it through context(). Native::mu_ likewise. No lock is
// held while the window is called.
//
// Threads: every method may be called from any thread. The dialogs wait for
// the window's main thread (inline when called on it).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/contract/event.h"
#include "core/ports/shell.h"
#include "eventbatch/eventbatch.h"
#include "windowshell/shell.h"

namespace keplo::windowapp {

using windowshell::Window;

inline constexpr std::string_view kNotUpYet = "the window is not up yet";

class windowEmitter final : public contract::Emitter {
 public:
  static constexpr Duration kFrame = std::chrono::milliseconds(16);

  // clock: the batcher's (empty: the real clock).
  explicit windowEmitter(std::shared_ptr<const Clock> clock = nullptr);
  ~windowEmitter() override;

  // Batches the event (the batcher is made on the first call).
  void Emit(std::string_view name, const contract::Payload& payload) override;
  void setContext(std::shared_ptr<Window> ctx);
  std::shared_ptr<Window> context();
  // Sends one event (or batch) to the page; dropped without a window.
  void send(std::string_view name, const contract::Payload& payload);

 private:
  std::shared_ptr<const Clock> clock_;
  std::shared_mutex mu_;  // guards ctx_
  std::shared_ptr<Window> ctx_;
  std::once_flag batchOnce_;
  std::unique_ptr<eventbatch::Batcher> batch_;  // made once, under batchOnce_
};

class windowDesktop final : public core::Desktop {
 public:
  explicit windowDesktop(std::shared_ptr<windowEmitter> em) : em_(std::move(em)) {}
  void Quit() override;
  void Recomposite() override;
  void ReloadWindow() override;
  void ShowWindow() override;
  // The clipboard's file paths, cleaned; none before the window is up.
  std::vector<std::string> ClipboardFiles();

 private:
  std::shared_ptr<windowEmitter> em_;
};

class windowDialogs final : public core::FileDialogs, public core::BinaryDialog {
 public:
  explicit windowDialogs(std::shared_ptr<windowEmitter> em) : em_(std::move(em)) {}
  Result<std::string> OpenFile(std::string_view title) override;
  Result<std::string> SaveFile(std::string_view title, std::string_view proposed_name) override;
  Result<std::string> OpenBinary(std::string_view title) override;

 private:
  std::shared_ptr<windowEmitter> em_;
};

// The small native object the page calls as window.go.main.Native.
class Native {
 public:
  // The page's names of its methods.
  static const std::vector<std::string>& Methods();

  void setContext(std::shared_ptr<Window> ctx);
  // The folder panel; before the window is up an empty path and no error.
  Result<std::string> PickDirectory(std::string_view title);
  // The page zoom (0.5 to 3); whether it is being applied.
  bool SetPageZoom(double factor);

  // A page call by name with its JSON array of arguments: the result's JSON.
  // Errors: "invalid_argument: ..." for unreadable arguments,
  // "not_implemented: Native.<name> is not implemented".
  Result<std::string> Call(std::string_view method, std::string_view args_json);

 private:
  std::shared_ptr<Window> context();
  std::shared_mutex mu_;  // guards ctx_
  std::shared_ptr<Window> ctx_;
};

}  // namespace keplo::windowapp
