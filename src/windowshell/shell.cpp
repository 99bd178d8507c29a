#include "windowshell/shell.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "base/format.h"
#include "base/paths.h"
#include "json/writer.h"
#include "windowshell/abi.h"

namespace keplo::windowshell {

namespace {

std::string ExeDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return path::Dir(std::string(buf, static_cast<size_t>(n)));
}

void AppendNames(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, names[i], json::Escape::kGoHTML);
  }
  out += ']';
}

}  // namespace

std::vector<std::string> ModuleCandidates() {
  std::string dir = ExeDir();
  return {path::Join(dir, "keplo-window.so"), path::Join(dir, "../lib/keplo/keplo-window.so")};
}

std::string BootstrapScript(const std::vector<std::string>& core_methods,
                            const std::vector<std::string>& native_methods) {
  std::string s =
      "(function(){\n"
      "  if (window.__kpEmit) return;\n"
      "  const subs = new Map();\n"
      "  const post = (o, m, a) => window.webkit.messageHandlers.kp.postMessage({o: o, m: m, a: a});\n"
      "  const bind = (o, names) => {\n"
      "    const obj = {};\n"
      "    for (const m of names) obj[m] = (...a) => post(o, m, a);\n"
      "    return Object.freeze(obj);\n"
      "  };\n"
      "  window.go = Object.freeze({core: Object.freeze({Core: bind('core.Core', ";
  AppendNames(s, core_methods);
  s += ")}), main: Object.freeze({Native: bind('main.Native', ";
  AppendNames(s, native_methods);
  s +=
      ")})});\n"
      "  const on = (name, cb) => {\n"
      "    let set = subs.get(name);\n"
      "    if (!set) { set = new Set(); subs.set(name, set); }\n"
      "    const entry = {cb: cb};\n"
      "    set.add(entry);\n"
      "    return () => { set.delete(entry); };\n"
      "  };\n"
      "  const onFileDrop = (cb) => on('kp:file-drop', (d) => cb(d.x, d.y, d.paths));\n"
      "  window.runtime = Object.assign(window.runtime || {}, {EventsOn: on, OnFileDrop: onFileDrop});\n"
      "  Object.defineProperty(window, '__kpEmit', {value: (name, data) => {\n"
      "    const set = subs.get(name);\n"
      "    if (!set) return;\n"
      "    for (const e of Array.from(set)) {\n"
      "      try { e.cb(data); } catch (err) { console.error(err); }\n"
      "    }\n"
      "  }});\n"
      "})();\n";
  return s;
}

std::string EmitScript(std::string_view name, std::string_view payload_json) {
  std::string s = "window.__kpEmit(";
  json::AppendString(s, name, json::Escape::kGoHTML);
  s += ',';
  s.append(payload_json.empty() ? std::string_view("null") : payload_json);
  s += ')';
  return s;
}

Result<std::shared_ptr<Shell>> Shell::Open(Config cfg, Handlers h, std::string module_path) {
  std::vector<std::string> paths = module_path.empty() ? ModuleCandidates() : std::vector<std::string>{module_path};
  void* lib = nullptr;
  std::string tried, why;
  for (const std::string& p : paths) {
    if (::access(p.c_str(), F_OK) != 0) {
      if (tried.empty()) tried = p;
      continue;
    }
    tried = p;
    lib = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    const char* e = ::dlerror();
    why = e != nullptr ? e : "unknown error";
  }
  if (lib == nullptr) {
    if (why.empty()) why = "no such file";
    return Fail(Errorf("window: load %s: %s", tried, why));
  }
  auto fn = reinterpret_cast<kpw_module_fn>(::dlsym(lib, KPW_MODULE_SYMBOL));
  const kpw_api* api = fn != nullptr ? fn() : nullptr;
  if (api == nullptr || api->abi != KPW_ABI_VERSION) return Fail(Errorf("window: load %s: %s", tried, "wrong module"));

  std::shared_ptr<Shell> s(new Shell());
  s->api_ = api;
  s->cfg_ = std::move(cfg);
  s->h_ = std::move(h);
  s->host_ = std::make_unique<kpw_host>();
  kpw_host& host = *s->host_;
  host.user = s.get();
  host.call = &Shell::OnCall;
  host.request = &Shell::OnRequest;
  host.startup = [](void* u) {
    auto* self = static_cast<Shell*>(u);
    if (self->h_.startup) self->h_.startup();
  };
  host.page_ready = [](void* u) {
    auto* self = static_cast<Shell*>(u);
    if (self->h_.pageReady) self->h_.pageReady();
  };
  host.before_close = [](void* u) -> int {
    auto* self = static_cast<Shell*>(u);
    return self->h_.beforeClose && self->h_.beforeClose() ? 1 : 0;
  };
  host.shutdown = [](void* u) {
    auto* self = static_cast<Shell*>(u);
    if (self->h_.shutdown) self->h_.shutdown();
  };
  host.event = [](void* u, int code) {
    auto* self = static_cast<Shell*>(u);
    if (self->h_.event) self->h_.event(code);
  };
  host.content_terminated = [](void* u) {
    auto* self = static_cast<Shell*>(u);
    if (self->h_.contentTerminated) self->h_.contentTerminated();
  };
  host.log = [](void* u, const char* line) {
    auto* self = static_cast<Shell*>(u);
    if (self->h_.log) self->h_.log(line);
  };

  std::string bootstrap = BootstrapScript(s->cfg_.coreMethods, s->cfg_.nativeMethods);
  kpw_config c{};
  c.title = s->cfg_.title.c_str();
  c.width = s->cfg_.width;
  c.height = s->cfg_.height;
  c.min_width = s->cfg_.minWidth;
  c.min_height = s->cfg_.minHeight;
  c.maximised = s->cfg_.maximised ? 1 : 0;
  c.red = s->cfg_.red;
  c.green = s->cfg_.green;
  c.blue = s->cfg_.blue;
  c.hide_on_close = s->cfg_.hideOnClose ? 1 : 0;
  c.start_uri = s->cfg_.startURI.c_str();
  c.bootstrap_js = bootstrap.c_str();
  char* err = nullptr;
  s->win_ = api->create(&c, &host, &err);
  if (s->win_ == nullptr) {
    std::string text = err != nullptr ? err : "unknown error";
    if (err != nullptr) api->free_text(err);
    return Fail(Errorf("window: no usable display: %s", text));
  }
  return s;
}

Shell::~Shell() { tasks_.Stop(); }

void Shell::OnCall(void* user, uint64_t token, const char* object, const char* method, const char* args) {
  auto* self = static_cast<Shell*>(user);
  auto task = [self, token, o = std::string(object), m = std::string(method), a = std::string(args)] {
    Result<std::string> r = self->h_.call ? self->h_.call(o, m, a)
                                          : Result<std::string>(Fail(Error::New("internal: no calls")));
    if (r) {
      self->api_->reply(self->win_, token, 1, r->c_str());
    } else {
      std::string text = r.error().message();
      self->api_->reply(self->win_, token, 0, text.c_str());
    }
  };
  std::optional<std::string> key = self->h_.serial ? self->h_.serial(object, method, args) : std::nullopt;
  if (!key) {
    if (!self->tasks_.Go(std::move(task))) self->api_->reply(self->win_, token, 0, "internal: the window is closing");
    return;
  }
  if (!self->serial_.Add(*key, std::move(task),
                         [self](std::function<void()> fn) { return self->tasks_.Go(std::move(fn)); })) {
    self->api_->reply(self->win_, token, 0, "internal: the window is closing");
  }
}

void Shell::OnRequest(void* user, uint64_t token, const char* path) {
  auto* self = static_cast<Shell*>(user);
  auto answer = [self, token](const Response& r) {
    self->api_->respond(self->win_, token, r.status, r.contentType.c_str(), r.headers.c_str(), r.body.data(),
                        r.body.size());
  };
  if (self->h_.asset) {
    if (std::optional<Response> r = self->h_.asset(path)) {
      answer(*r);
      return;
    }
  }
  bool started = self->tasks_.Go([self, answer, p = std::string(path)] {
    Response r = self->h_.fallback ? self->h_.fallback(p)
                                   : Response{.status = 404, .contentType = "text/plain; charset=utf-8",
                                              .headers = "Cache-Control: no-store", .body = "not found"};
    answer(r);
  });
  if (!started) answer(Response{.status = 503, .contentType = "text/plain; charset=utf-8", .body = "closing"});
}

Error Shell::Run() {
  int rc = api_->run(win_);
  if (rc != 0) return Errorf("window: the main loop ended with %d", rc);
  return {};
}

void Shell::Emit(std::string_view name, std::string_view payload_json) { Eval(EmitScript(name, payload_json)); }

void Shell::Eval(std::string_view script) {
  std::string s(script);
  api_->eval(win_, s.c_str());
}

void Shell::Show() { api_->show(win_); }
void Shell::Reload() { api_->reload(win_); }
void Shell::Recomposite() { api_->recomposite(win_); }
void Shell::Quit() { api_->quit(win_); }
void Shell::SetFullscreen(bool on) { api_->set_fullscreen(win_, on ? 1 : 0); }
void Shell::SetZoom(double factor) { api_->set_zoom(win_, factor); }
void Shell::SetGeometry(int width, int height, int x, int y) { api_->set_geometry(win_, width, height, x, y); }

std::string Shell::Dialog(DialogKind kind, std::string_view title, std::string_view suggested) {
  std::string t(title), sg(suggested);
  char* p = api_->dialog(win_, static_cast<int>(kind), t.c_str(), sg.c_str());
  if (p == nullptr) return {};
  std::string out(p);
  api_->free_text(p);
  return out;
}

WindowState Shell::State() {
  kpw_window_state s{};
  api_->get_state(win_, &s);
  return WindowState{.maximised = s.maximised != 0, .minimised = s.minimised != 0, .fullscreen = s.fullscreen != 0,
                     .width = s.width, .height = s.height, .x = s.x, .y = s.y, .positionKnown = s.position_known != 0};
}

std::vector<std::string> Shell::ClipboardFiles() {
  size_t len = 0;
  char* p = api_->clip_files(win_, &len);
  std::vector<std::string> out;
  if (p == nullptr) return out;
  std::string_view all(p, len);
  while (!all.empty()) {
    size_t end = all.find('\0');
    if (end == std::string_view::npos) end = all.size();
    out.emplace_back(all.substr(0, end));
    all.remove_prefix(std::min(all.size(), end + 1));
  }
  api_->free_text(p);
  return out;
}

std::string Shell::WebKitVersion() {
  char* v = api_->webkit_version();
  std::string out = v != nullptr ? v : "";
  if (v != nullptr) api_->free_text(v);
  return out;
}

void Shell::TerminateWebProcess() { api_->terminate_web_process(win_); }

}  // namespace keplo::windowshell
