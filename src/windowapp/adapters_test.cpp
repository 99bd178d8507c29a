#include "windowapp/adapters.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/testing.h"
#include "windowapp/app.h"

namespace keplo::windowapp {
namespace {

// A window that records what it was asked.
class FakeWindow final : public Window {
 public:
  void Emit(std::string_view name, std::string_view payload) override { add(std::string(name) + " " + std::string(payload)); }
  void Show() override { add("show"); }
  void Reload() override { add("reload"); }
  void Recomposite() override { add("recomposite"); }
  void Quit() override { add("quit"); }
  void SetFullscreen(bool on) override { add(on ? "fullscreen on" : "fullscreen off"); }
  void SetZoom(double f) override { add("zoom " + std::to_string(f)); }
  void SetGeometry(int, int, int, int) override { add("geometry"); }
  std::string Dialog(windowshell::DialogKind kind, std::string_view title, std::string_view suggested) override {
    add("dialog " + std::to_string(static_cast<int>(kind)) + " " + std::string(title) + " " + std::string(suggested));
    return "/tmp/picked";
  }
  windowshell::WindowState State() override { return {}; }
  std::vector<std::string> ClipboardFiles() override { return {"/", "relative", "/", "/nonexistent-keplo-file"}; }

  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(log, {});
  }

 private:
  void add(std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> log;
};

TEST(Adapters, BeforeTheWindowIsUp) {
  auto clock = std::make_shared<FakeClock>();
  auto em = std::make_shared<windowEmitter>(clock);
  windowDesktop desk(em);
  windowDialogs dlg(em);
  Native native;

  em->Emit("session:update", contract::Payload::Of(std::string("early")));
  clock->Advance(std::chrono::milliseconds(20));
  desk.ShowWindow();
  desk.Quit();
  desk.ReloadWindow();
  desk.Recomposite();
  for (auto r : {dlg.OpenFile("Open"), dlg.SaveFile("Save", "t.json"), dlg.OpenBinary("Open")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "the window is not up yet");
  }
  Result<std::string> dir = native.PickDirectory("Pick");
  ASSERT_OK(dir);
  EXPECT_EQ(*dir, "");
  EXPECT_FALSE(native.SetPageZoom(1));
  EXPECT_TRUE(desk.ClipboardFiles().empty());

  // Up: the dropped event is not replayed; new ones reach the page.
  auto w = std::make_shared<FakeWindow>();
  em->setContext(w);
  native.setContext(w);
  clock->Advance(std::chrono::milliseconds(20));
  EXPECT_TRUE(w->take().empty());
  em->Emit("session:update", contract::Payload::Of(std::string("late")));
  EXPECT_EQ(w->take(), (std::vector<std::string>{"session:update \"late\""}));
  em->Emit("a", contract::Payload::Of(std::string("1")));
  em->Emit("b", contract::Payload::Of(std::string("2")));
  clock->Advance(std::chrono::milliseconds(16));
  EXPECT_EQ(w->take(),
            (std::vector<std::string>{"events:batch [{\"name\":\"a\",\"data\":\"1\"},{\"name\":\"b\",\"data\":\"2\"}]"}));

  desk.ShowWindow();
  desk.ReloadWindow();
  desk.Recomposite();
  desk.Quit();
  ASSERT_OK(dlg.SaveFile("Save", "t.json"));
  ASSERT_OK(native.PickDirectory("Pick"));
  EXPECT_EQ(w->take(), (std::vector<std::string>{"show", "reload", "recomposite", "quit", "dialog 1 Save t.json",
                                                 "dialog 3 Pick "}));
  // The clipboard's paths come cleaned: absolute, existing, once each.
  EXPECT_EQ(desk.ClipboardFiles(), std::vector<std::string>{"/"});
}

TEST(Adapters, NativeCalls) {
  Native native;
  auto w = std::make_shared<FakeWindow>();
  native.setContext(w);
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"SetPageZoom", "[0.5]", "true"},  {"SetPageZoom", "[3]", "true"},      {"SetPageZoom", "[0.49]", "false"},
      {"SetPageZoom", "[3.01]", "false"}, {"PickDirectory", "[\"Folder\"]", "\"/tmp/picked\""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = native.Call(c.method, c.args);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want) << c.method << c.args;
  }
  EXPECT_EQ(w->take(), (std::vector<std::string>{"zoom 0.500000", "zoom 3.000000", "dialog 3 Folder "}));
  for (auto [m, a] : {std::pair{"SetPageZoom", "[\"x\"]"}, {"SetPageZoom", "{}"}, {"PickDirectory", "[]"}}) {
    Result<std::string> r = native.Call(m, a);
    ASSERT_FALSE(r.has_value()) << m << a;
    EXPECT_TRUE(r.error().message().starts_with("invalid_argument: ")) << r.error().message();
  }
  Result<std::string> r = native.Call("Other", "[]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not_implemented: Native.Other is not implemented");
}

TEST(App, BackgroundAndInheritEnv) {
  EXPECT_EQ(windowBackground("dark-soft"), (Rgb{17, 17, 22}));
  EXPECT_EQ(windowBackground("dark-indigo"), (Rgb{15, 18, 22}));
  EXPECT_EQ(windowBackground("dark-graphite"), (Rgb{15, 16, 18}));
  EXPECT_EQ(windowBackground("dark"), (Rgb{18, 17, 23}));
  EXPECT_EQ(windowBackground(""), (Rgb{18, 17, 23}));
  EXPECT_TRUE(inheritEnv("1"));
  for (const char* v : {"", "true", "01", "yes", " 1"}) EXPECT_FALSE(inheritEnv(v)) << v;
}

}  // namespace
}  // namespace keplo::windowapp
