// The window under a private X server: the page from the app scheme, bound
// calls with promises, the fallback handler, batched events, and the reload
// after the web content process ends.
#include "windowshell/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/testing.h"
#include "core/contract/event.h"
#include "eventbatch/eventbatch.h"
#include "pagezoom/pagezoom.h"
#include "webkeep/webkeep.h"
#include "windowshell/xvfb_test_util.h"

#ifdef __SANITIZE_ADDRESS__
// Under AddressSanitizer the exit-time leak check is off for this program
// alone: GTK and WebKitGTK run inside it and keep their allocations for the
// life of the process, and the checker's thread-stopping tracer crashes on
// their threads. Memory errors are still caught.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

namespace keplo::windowshell {
namespace {

TEST(Bootstrap, Scripts) {
  std::string s = BootstrapScript({"GetSettings", "Ping"}, {"PickDirectory"});
  EXPECT_NE(s.find("bind('core.Core', [\"GetSettings\",\"Ping\"])"), std::string::npos) << s;
  EXPECT_NE(s.find("bind('main.Native', [\"PickDirectory\"])"), std::string::npos);
  EXPECT_EQ(EmitScript("a\u2028</script>", "{\"x\":1}"), "window.__kpEmit(\"a\\u2028\\u003c/script\\u003e\",{\"x\":1})");
  EXPECT_EQ(EmitScript("n", ""), "window.__kpEmit(\"n\",null)");
}

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const C = window.go.core.Core, N = window.go.main.Native;
  const msg = (e) => (typeof e === 'string' ? e : (e && e.message !== undefined ? e.message : String(e)));
  const out = {};
  try { out.echo = await C.Echo('hi', 2, {k: [true, null]}); } catch (e) { out.echo = 'rejected ' + msg(e); }
  try { out.fail = 'resolved ' + JSON.stringify(await C.Fail()); } catch (e) { out.fail = msg(e); }
  try { out.unbound = typeof C.NoSuchMethod; } catch (e) { out.unbound = msg(e); }
  out.zoom = [await N.SetPageZoom(0.5), await N.SetPageZoom(3), await N.SetPageZoom(0.49), await N.SetPageZoom(3.01),
              await N.SetPageZoom(1)];
  const r = await fetch('/db/results/x?page=2');
  out.status = r.status;
  out.cache = r.headers.get('Cache-Control');
  out.body = await r.text();
  out.events = [];
  const done = () => C.Report(out);
  window.runtime.OnFileDrop((x, y, paths) => out.events.push(['drop', x, y, paths]));
  window.runtime.EventsOn('ping', (d) => out.events.push(['ping', d]));
  const off = window.runtime.EventsOn('events:batch', (d) => { out.events.push(['batch', d]); off(); done(); });
  await C.StartEmit();
})();
</script></body></html>)";

// What the host saw, under mu.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::string report;
  std::vector<std::string> fallbackPaths;
  int pageLoads = 0;
  int started = 0;
  std::vector<webkeep::Event> events;
  bool terminated = false;
  bool timedOut = false;
  std::vector<int> power;  // power and screen events from the window
  bool done() { return !report.empty() && pageLoads >= 2 && !events.empty() && !power.empty(); }
};

TEST(Window, UnderXvfb) {
  testing::Xvfb x;
  ASSERT_OK(x.Start());
  testing::SessionBus bus;
  ASSERT_OK(bus.Start());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  Seen seen;
  std::shared_ptr<Shell> shell;
  auto clock = std::make_shared<FakeClock>();
  eventbatch::Batcher batcher([&](std::string_view name, const contract::Payload& p) { shell->Emit(name, p.Json()); },
                              std::chrono::milliseconds(16), clock);
  webkeep::ReloadBudget budget([&] { shell->Reload(); },
                               [&](webkeep::Event e) {
                                 std::lock_guard l(seen.mu);
                                 seen.events.push_back(e);
                                 seen.cv.notify_all();
                               });

  Handlers h;
  h.asset = [](std::string_view path) -> std::optional<Response> {
    if (path != "/" && path != "/index.html") return std::nullopt;
    return Response{.status = 200, .contentType = "text/html; charset=utf-8", .body = std::string(kPage)};
  };
  h.fallback = [&](std::string_view path) {
    std::lock_guard l(seen.mu);
    seen.fallbackPaths.emplace_back(path);
    return Response{.status = 404, .contentType = "text/plain; charset=utf-8", .headers = "Cache-Control: no-store",
                    .body = "no such result"};
  };
  h.call = [&](std::string_view object, std::string_view method, std::string_view args) -> Result<std::string> {
    if (object == kNativeObject && method == "SetPageZoom") {
      double f = std::stod(std::string(args.substr(1, args.size() - 2)));
      return std::string(pagezoom::Set(shell.get(), f) ? "true" : "false");
    }
    if (object != kCoreObject) return Fail(Error::New("internal: unknown object"));
    if (method == "Echo") return "{\"args\":" + std::string(args) + "}";
    if (method == "Fail") return Fail(Error::New("conflict: the session changed"));
    if (method == "StartEmit") {
      // One event after a quiet frame leaves at once; three more within the
      // frame leave together when the frame ends.
      // A file drop as the window reports it.
      shell->Emit("kp:file-drop", R"({"x":3,"y":4,"paths":["/tmp/a b","/q\"uote"]})");
      batcher.Emit("ping", contract::Payload::Of(std::string("alone")));
      batcher.Emit("a", contract::Payload::Of(std::string("1")));
      batcher.Emit("b", contract::Payload::Of(std::string("2")));
      batcher.Emit("c", contract::Payload::Of(std::string("3")));
      clock->Advance(std::chrono::milliseconds(16));
      return std::string("null");
    }
    if (method == "Report") {
      bool first = false;
      {
        std::lock_guard l(seen.mu);
        if (seen.report.empty()) {
          seen.report = std::string(args);
          first = true;
        }
        seen.cv.notify_all();
      }
      if (first) shell->TerminateWebProcess();
      return std::string("null");
    }
    return Fail(Error::New("not_implemented: " + std::string(method)));
  };
  h.startup = [&] {
    std::lock_guard l(seen.mu);
    ++seen.started;
  };
  h.pageReady = [&] {
    std::lock_guard l(seen.mu);
    ++seen.pageLoads;
    seen.cv.notify_all();
  };
  // Once the window watches the session bus, the screen saver turns on.
  std::thread emitter;
  h.log = [&](std::string_view line) {
    if (line.find("watching the screen saver") == std::string_view::npos) return;
    emitter = std::thread([] {
      int rc = std::system(
          "gdbus emit --session --object-path /org/freedesktop/ScreenSaver "
          "--signal org.freedesktop.ScreenSaver.ActiveChanged true");
      EXPECT_EQ(rc, 0);
    });
  };
  h.event = [&](int code) {
    std::lock_guard l(seen.mu);
    seen.power.push_back(code);
    seen.cv.notify_all();
  };
  h.contentTerminated = [&] {
    {
      std::lock_guard l(seen.mu);
      seen.terminated = true;
    }
    budget.Terminated();
  };

  Config cfg;
  cfg.title = "Keplo test";
  cfg.width = 800;
  cfg.height = 600;
  cfg.coreMethods = {"Echo", "Fail", "StartEmit", "Report"};
  cfg.nativeMethods = {"PickDirectory", "SetPageZoom"};
  Result<std::shared_ptr<Shell>> opened = Shell::Open(cfg, h, KEPLO_WINDOW_MODULE);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  shell = *opened;

  // Ends the main loop once everything was seen; a hang is bounded.
  std::thread watcher([&] {
    std::unique_lock l(seen.mu);
    if (!seen.cv.wait_for(l, std::chrono::seconds(90), [&] { return seen.done(); })) seen.timedOut = true;
    l.unlock();
    shell->Quit();
  });
  ASSERT_OK(shell->Run());
  watcher.join();
  if (emitter.joinable()) emitter.join();

  std::lock_guard l(seen.mu);
  EXPECT_FALSE(seen.timedOut) << "report: " << seen.report << " loads " << seen.pageLoads;
  EXPECT_EQ(seen.started, 1);
  // The page writes the call's arguments; key order is the script engine's.
  EXPECT_EQ(nlohmann::json::parse(seen.report), nlohmann::json::parse(
            "[{\"echo\":{\"args\":[\"hi\",2,{\"k\":[true,null]}]},"
            "\"fail\":\"conflict: the session changed\","
            "\"unbound\":\"undefined\","
            "\"zoom\":[true,true,false,false,true],"
            "\"status\":404,\"cache\":\"no-store\",\"body\":\"no such result\","
            "\"events\":[[\"drop\",3,4,[\"/tmp/a b\",\"/q\\\"uote\"]],[\"ping\",\"alone\"],[\"batch\",[{\"name\":\"a\",\"data\":\"1\"},{\"name\":\"b\",\"data\":\"2\"},"
            "{\"name\":\"c\",\"data\":\"3\"}]]]}]"));
  ASSERT_FALSE(seen.fallbackPaths.empty());
  EXPECT_EQ(seen.fallbackPaths[0], "/db/results/x?page=2");
  EXPECT_TRUE(seen.terminated);
  EXPECT_GE(seen.pageLoads, 2);
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events[0], webkeep::Event::contentTerminated);
  EXPECT_EQ(seen.power, (std::vector<int>{3}));  // screensSlept
}

}  // namespace
}  // namespace keplo::windowshell
