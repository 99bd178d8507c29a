// A language-server service over a temporary data folder and a registry of
// the test's own, with the page events and log lines recorded, background
// installs on threads of their own, and stand-in neighbours for the project,
// the UI state and the program dialog.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/langservers/service.h"
#include "core/pageerr/errors.h"
#include "lsp/npmfiles.h"

namespace keplo::core::langservers::langtest {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 6000 && !pred(); i++) std::this_thread::sleep_for(5ms);
  return pred();
}

// The first executable regular file named name in the PATH of env.
inline std::string FindOnPath(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (!e.starts_with("PATH=")) continue;
    std::string rest = e.substr(5) + ":";
    for (size_t at = rest.find(':'); at != std::string::npos; rest.erase(0, at + 1), at = rest.find(':')) {
      std::string dir = rest.substr(0, at);
      if (dir.empty()) continue;
      std::string p = path::Join(dir, name);
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return p;
    }
    break;
  }
  return "";
}

// The page code and message of an error, "code: message".
inline std::string PageErr(const Error& err) { return contract::FindCoded(mapErr(err)).message(); }

class LangFixture : public testing::Test {
 protected:
  LangFixture() {
    auto [c, cancel] = WithCancel(Context());
    ctx_ = c;
    cancel_ = cancel;
    (void)MkdirAll(data_.Join("proj"), 0755);
    (void)MkdirAll(data_.Join("lsp"), 0700);
  }
  ~LangFixture() override {
    cancel_();
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
    svc_.reset();
  }

  lsp::Server& Add(std::string id, std::vector<std::string> languages, int64_t priority = 0) {
    lsp::Server s;
    s.ID = id;
    s.Name = id + " server";
    s.Label = id;
    s.Version = "1.0.0";
    s.Source = "download";
    s.Languages = json::List<std::string>(std::move(languages));
    s.Priority = priority;
    reg_->Servers.push_back(std::move(s));
    return reg_->Servers[reg_->Servers.size() - 1];
  }

  // Records the stand-in server as the own program of each id.
  void Custom(const std::vector<std::string>& ids) {
    std::string servers;
    for (const auto& id : ids) {
      if (!servers.empty()) servers += ",";
      servers += "\"" + id + "\":{\"custom\":\"" KEPLO_FAKE_LSP "\"}";
    }
    ASSERT_FALSE(WriteFileAtomic(data_.Join("lsp/state.json"), "{\"servers\":{" + servers + "}}", 0600));
  }

  void Start() {
    svc_ = std::make_unique<Service>(Neighbours{
        .dataDir = data_.path(),
        .log = [this](std::string_view l) {
          std::lock_guard lock(mu_);
          logs_.emplace_back(l);
        },
        .env = [this] {
          std::lock_guard lock(mu_);
          return env_;
        },
        .lookPath = FindOnPath,
        .emit = [this](std::string_view name, const contract::Payload& p) {
          std::lock_guard lock(mu_);
          events_.emplace_back(name, p.Json());
        },
        .ctx = ctx_,
        .project = [this](const Context&, std::string_view id) -> Result<store::Project> {
          if (id != "p") return Fail(contract::Coded(contract::code::kNotFound, Sprintf("project %q", id)));
          return store::Project{.ID = "p", .Path = data_.Join("proj"), .LspTrust = "trusted"};
        },
        .goBG = [this](std::string_view, std::function<void()> fn) {
          std::lock_guard lock(mu_);
          tasks_.emplace_back(std::move(fn));
          return true;
        },
        .uiValue = [this](const Context&, std::string_view scope, std::string_view key) -> Result<std::string> {
          std::lock_guard lock(mu_);
          return scope == "global" && key == "lsp.preferred" ? preferred_ : std::string();
        },
        .binaryDialog = dialog_,
        .registry = reg_,
        .target = std::string("linux_x64_gnu"),
        .npmFiles = npm_,
    });
  }

  bool HasEvent(const std::string& name, const std::string& json) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.first == name && e.second == json) return true;
    }
    return false;
  }
  bool HasEventWith(const std::string& name, const std::vector<std::string>& parts) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      bool all = e.first == name;
      for (const auto& p : parts) all = all && e.second.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  bool Logged(std::string_view prefix) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  ScopedTempDir data_{"langsvc-"};
  std::shared_ptr<lsp::Registry> reg_ = std::make_shared<lsp::Registry>();
  Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::vector<std::string> env_ = {"PATH=/usr/bin:/bin"};
  std::string preferred_;
  std::function<Result<std::string>(std::string_view)> dialog_;
  std::shared_ptr<const lsp::NpmFiles> npm_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::thread> tasks_;
  std::unique_ptr<Service> svc_;
};

}  // namespace keplo::core::langservers::langtest
