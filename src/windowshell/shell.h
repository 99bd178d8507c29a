// Shell: the window of the window application, as the executable sees it.
// It loads the window module keplo-window.so (GTK3 + WebKitGTK; only the
// window mode ever loads it, so the helper modes stay free of GUI
// libraries), makes the one window, answers the page's requests of the app
// scheme "kp-app:", runs the page's calls of the bound objects on worker
// threads, and runs event scripts in the page.
//
// The page sees window.go.core.Core and window.go.main.Native (one function
// per method, each returning a promise that rejects with the error's text)
// and window.runtime.EventsOn(name, callback), which returns its
// unsubscription; events arrive through window.__kpEmit(name, data). Files
// dropped onto the window reach window.runtime.OnFileDrop(callback(x, y,
// paths)) as the event "kp:file-drop" ({x, y, paths}: the drop point in the
// view and the local paths).
//
// Threads: Open and Run on the process's main thread (Run owns the GTK main
// loop until the application ends). The Handlers' startup, pageReady,
// beforeClose, shutdown, event, contentTerminated and asset functions run on
// that main thread and must return quickly; call and fallback run on worker
// threads (a call may block for minutes), serial calls of one key one after
// another in arrival order (other keys' calls meanwhile). Every other method may be called from any thread: the
// commands are queued on the main loop and never wait; Dialog and State run
// inline on the main thread and otherwise wait for it (after the loop ended
// they return at once with nothing).
//
// Locks: the serial lanes' own lock only; no lock is held while a handler
// or the module runs.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"

struct kpw_api;
struct kpw_window;
struct kpw_host;

namespace keplo::windowshell {

// The app scheme and the address the page is loaded from.
inline constexpr std::string_view kScheme = "kp-app";
inline constexpr std::string_view kStartURI = "kp-app://keplo/";

// An answer to a request of the app scheme.
struct Response {
  int status = 200;
  std::string contentType;
  std::string headers;  // "Name: value" lines joined by "\n"
  std::string body;
};

struct Config {
  std::string title;
  int width = 1280, height = 800;
  int minWidth = 720, minHeight = 480;
  bool maximised = false;
  uint8_t red = 0, green = 0, blue = 0;  // background, opaque
  bool hideOnClose = false;
  std::string startURI = std::string(kStartURI);
  // The methods of the bound objects window.go.core.Core and window.go.main.Native.
  std::vector<std::string> coreMethods;
  std::vector<std::string> nativeMethods;
};

// The bound objects' names as the page's calls carry them.
inline constexpr std::string_view kCoreObject = "core.Core";
inline constexpr std::string_view kNativeObject = "main.Native";

struct Handlers {
  // A page call: the result's JSON text, or an error whose text the page's
  // promise rejects with. Worker thread.
  std::function<Result<std::string>(std::string_view object, std::string_view method, std::string_view args_json)>
      call;
  // The order key of a call that must keep its arrival order among the
  // calls of the same key (one terminal's input and sizes), or nullopt for
  // a call that runs on its own.
  std::function<std::optional<std::string>(std::string_view object, std::string_view method,
                                           std::string_view args_json)>
      serial;
  // An app-scheme request answered from memory (the page's files); nullopt
  // hands it to fallback. Main thread.
  std::function<std::optional<Response>(std::string_view path)> asset;
  // Requests the page's files do not answer. Worker thread.
  std::function<Response(std::string_view path)> fallback;
  std::function<void()> startup;            // the window exists (once)
  std::function<void()> pageReady;          // every finished load of the page
  std::function<bool()> beforeClose;        // true: the close is prevented
  std::function<void()> shutdown;           // the main loop ended
  std::function<void(int code)> event;      // power and screen events 1-6
  std::function<void()> contentTerminated;  // the web content process ended
  LogFunc log;
};

struct WindowState {
  bool maximised = false, minimised = false, fullscreen = false;
  int width = 0, height = 0, x = 0, y = 0;
  bool positionKnown = false;
};

enum class DialogKind { kOpenJSON = 0, kSaveJSON = 1, kOpenAny = 2, kFolder = 3 };

// Where the window module is looked for: beside the executable, then in
// ../lib/keplo/ from it.
std::vector<std::string> ModuleCandidates();

// The script injected at the start of every page load.
std::string BootstrapScript(const std::vector<std::string>& core_methods,
                            const std::vector<std::string>& native_methods);

// The script that hands one event to the page's subscribers.
std::string EmitScript(std::string_view name, std::string_view payload_json);

// The window as the adapters and native services see it (the window
// context): the commands and queries of Shell. Tests put a fake behind it.
class Window {
 public:
  virtual ~Window() = default;
  // Hands an event to the page (payload: its JSON text); never waits.
  virtual void Emit(std::string_view name, std::string_view payload_json) = 0;
  virtual void Show() = 0;
  virtual void Reload() = 0;
  virtual void Recomposite() = 0;
  virtual void Quit() = 0;
  virtual void SetFullscreen(bool on) = 0;
  virtual void SetZoom(double factor) = 0;
  virtual void SetGeometry(int width, int height, int x, int y) = 0;
  // A file panel: the chosen path, empty when cancelled.
  virtual std::string Dialog(DialogKind kind, std::string_view title, std::string_view suggested) = 0;
  virtual WindowState State() = 0;
  // The file paths on the clipboard, as the clipboard lists them (raw: not
  // cleaned, not checked).
  virtual std::vector<std::string> ClipboardFiles() = 0;
};

class Shell final : public Window {
 public:
  // Loads the module (module_path empty: ModuleCandidates) and makes the
  // window, not shown yet. Errors: "window: load %s: %s",
  // "window: no usable display: %s".
  static Result<std::shared_ptr<Shell>> Open(Config cfg, Handlers h, std::string module_path = "");
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows the window and runs the main loop until the application ends.
  Error Run();

  void Emit(std::string_view name, std::string_view payload_json) override;
  void Eval(std::string_view script);
  void Show() override;
  void Reload() override;
  void Recomposite() override;
  void Quit() override;
  void SetFullscreen(bool on) override;
  void SetZoom(double factor) override;
  void SetGeometry(int width, int height, int x, int y) override;
  std::string Dialog(DialogKind kind, std::string_view title, std::string_view suggested) override;
  WindowState State() override;
  std::vector<std::string> ClipboardFiles() override;
  // The WebKitGTK version ("2.50.1").
  std::string WebKitVersion();
  // Ends the web content process, as a crash would (tests).
  void TerminateWebProcess();

 private:
  Shell() = default;
  static void OnCall(void* user, uint64_t token, const char* object, const char* method, const char* args);
  static void OnRequest(void* user, uint64_t token, const char* path);

  const kpw_api* api_ = nullptr;
  kpw_window* win_ = nullptr;
  std::unique_ptr<kpw_host> host_;
  Config cfg_;
  Handlers h_;
  BackgroundTasks tasks_;  // page calls and fallback requests
  SerialLanes serial_;     // calls that keep their order per key
};

}  // namespace keplo::windowshell
