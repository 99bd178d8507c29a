// Installing servers: checked downloads from a loopback HTTPS server with a
// test authority, the go road with a stand-in go, the npm road with a
// stand-in npm, cancellation, records and the swap of version folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/paths.h"
#include "fake_http_server.h"
#include "lsp/helpers.h"
#include "lsp/installer.h"
#include "lsp/npmfiles.h"

namespace keplo::lsp {
namespace {

using ::testing::HasSubstr;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(https_.Start());
    ASSERT_TRUE(MkdirAll(tmp_.Join("bin"), 0755));
    payload_ = std::string(300 * 1024, 'p');
    https_.Route("GET", "/server", [this](const fakes::FakeRequest& r) {
      userAgent_ = r.header("User-Agent");
      return fakes::FakeResponse{.status = 200, .body = payload_};
    });
  }
  void TearDown() override { https_.Stop(); }

  std::unique_ptr<Installer> make() {
    InstallerOptions o;
    o.Dir = tmp_.Join("lsp");
    o.Registry = reg_;
    o.Target = "linux_x64_gnu";
    o.CAFile = https_.ca_file();
    o.Npm = DirNpmFiles(tmp_.Join("locks"));
    o.Env = [this] { return env_; };
    o.LookPath = [this](const std::vector<std::string>&, std::string_view name) -> std::string {
      const std::string p = tmp_.Join("bin/" + std::string(name));
      return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
    };
    return std::make_unique<Installer>(o);
  }
  // A "none" download of the payload at path with the given size and digest.
  Server downloadServer(std::string id, std::string path, int64_t size, std::string sha) {
    Server s;
    s.ID = std::move(id);
    s.Name = s.ID;
    s.Version = "1.0.0";
    s.Source = "download";
    s.Targets["linux_x64_gnu"] = Asset{.URL = https_.base_url() + path, .SHA256 = std::move(sha), .Size = size,
                                       .Archive = "none", .Binary = "bin/server", .Unpacked = size};
    return s;
  }
  void script(const std::string& name, const std::string& body) {
    const std::string p = tmp_.Join("bin/" + name);
    ASSERT_FALSE(WriteFileAtomic(p, "#!/bin/sh\n" + body, 0755));
  }
  // Folders and files left in lsp/tmp and the server's folder.
  std::vector<std::string> leftovers(const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& dir : std::vector<std::string>{tmp_.Join("lsp/tmp"), tmp_.Join("lsp/" + id)}) {
      if (Result<std::vector<DirEntry>> es = ReadDir(dir)) {
        for (const DirEntry& e : *es) {
          if (e.name.starts_with(".staging-") || e.name.starts_with("download-") || e.name.contains(".old-")) {
            out.push_back(e.name);
          }
        }
      }
    }
    return out;
  }

  ScopedTempDir tmp_{"lsp-install-"};
  fakes::FakeHttpServer https_{fakes::FakeHttpServer::Options{.tls = true}};
  std::shared_ptr<Registry> reg_ = std::make_shared<Registry>();
  std::vector<std::string> env_ = {"PATH=/usr/bin:/bin", "HOME=/nowhere"};
  std::string payload_;
  std::string userAgent_;
};

TEST_F(InstallTest, CheckedDownloads) {
  const std::string sha = Sha256Hex(payload_);
  const int64_t size = static_cast<int64_t>(payload_.size());
  reg_->Servers = json::List<Server>({
      downloadServer("good", "/server", size, sha),
      downloadServer("short", "/server", size + 1, sha),
      downloadServer("long", "/server", size - 1, sha),
      downloadServer("digest", "/server", size, std::string(64, '0')),
      downloadServer("missing", "/nothing", size, sha),
  });
  auto inst = make();
  std::vector<std::pair<int64_t, int64_t>> reports;
  ASSERT_FALSE(inst->Install(Context(), "good", [&](int64_t d, int64_t t) { reports.emplace_back(d, t); }));
  EXPECT_EQ(userAgent_, "Keplo");
  EXPECT_EQ(*ReadFile(tmp_.Join("lsp/good/1.0.0/bin/server")), payload_);
  struct stat st{};
  ASSERT_EQ(::stat(tmp_.Join("lsp/good/1.0.0/bin/server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto [rec, ok] = inst->Record("good");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rec.Dir, "good/1.0.0");
  EXPECT_EQ(rec.Binary, "good/1.0.0/bin/server");
  EXPECT_EQ(rec.Bytes, size);
  // Progress rises, at most 101 reports from the body, then (Size, Size).
  ASSERT_GE(reports.size(), 2u);
  EXPECT_LE(reports.size(), 102u);
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);
  EXPECT_EQ(reports.back(), std::make_pair(size, size));
  EXPECT_FALSE(inst->Status("good").Installing);
  EXPECT_TRUE(leftovers("good").empty());

  struct Case {
    std::string id, want;
  };
  const Case cases[] = {
      {"short", Sprintf("lsp: checksum mismatch: got %d bytes, the registry says %d", size, size + 1)},
      {"long", "lsp: checksum mismatch: the download is larger than the registry says"},
      {"digest", "lsp: checksum mismatch: sha256 " + sha + ", the registry says " + std::string(64, '0')},
      {"missing", "lsp: download: 127.0.0.1 answered 404 Not Found"},
  };
  for (const Case& c : cases) {
    Error err = inst->Install(Context(), c.id, nullptr);
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err.message(), c.want) << c.id;
    EXPECT_EQ(inst->Status(c.id).Err, c.want) << c.id;
    EXPECT_FALSE(inst->Record(c.id).second) << c.id;
    EXPECT_TRUE(leftovers(c.id).empty()) << c.id;
    EXPECT_FALSE(Lstat(tmp_.Join("lsp/" + c.id + "/1.0.0")).has_value()) << c.id;
  }
  EXPECT_TRUE(Is(inst->Install(Context(), "short", nullptr), ErrChecksum));
  EXPECT_TRUE(Is(inst->Install(Context(), "nope", nullptr), ErrUnknownServer));
}

TEST_F(InstallTest, Redirects) {
  fakes::FakeHttpServer plain;
  ASSERT_FALSE(plain.Start());
  plain.Route("GET", "/server", [this](const fakes::FakeRequest&) {
    return fakes::FakeResponse{.status = 200, .body = payload_};
  });
  // /hop/N redirects to /hop/N-1; /hop/0 to the payload.
  https_.Route("GET", "/hop/{}", [this](const fakes::FakeRequest& r) {
    const int n = std::stoi(r.segments()[1]);
    return fakes::FakeResponse::Status(302).Header("Location", n == 0 ? "/server" : "/hop/" + std::to_string(n - 1));
  });
  https_.Route("GET", "/to-http", [&](const fakes::FakeRequest&) {
    return fakes::FakeResponse::Status(301).Header("Location", plain.base_url() + "/server");
  });
  const std::string sha = Sha256Hex(payload_);
  const int64_t size = static_cast<int64_t>(payload_.size());
  reg_->Servers = json::List<Server>({downloadServer("nine", "/hop/8", size, sha),
                                      downloadServer("ten", "/hop/9", size, sha),
                                      downloadServer("http", "/to-http", size, sha)});
  auto inst = make();
  // Nine redirects: ten requests in all.
  https_.ClearRequests();
  EXPECT_FALSE(inst->Install(Context(), "nine", nullptr));
  EXPECT_EQ(https_.RequestCount(), 10u);
  Error err = inst->Install(Context(), "ten", nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("lsp: download: "));
  EXPECT_THAT(err.message(), ::testing::EndsWith("lsp: too many redirects"));
  err = inst->Install(Context(), "http", nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::EndsWith("lsp: redirect to a non-https URL"));
  EXPECT_EQ(plain.RequestCount(), 0u);
  plain.Stop();
}

TEST_F(InstallTest, CancelAndConcurrentInstall) {
  https_.Route("GET", "/slow", [](const fakes::FakeRequest&) {
    return fakes::FakeResponse{.status = 200, .body = "x", .delay = std::chrono::seconds(30)};
  });
  reg_->Servers = json::List<Server>({downloadServer("slow", "/slow", 1, Sha256Hex("x"))});
  auto inst = make();
  std::future<Error> first = std::async(std::launch::async, [&] { return inst->Install(Context(), "slow", nullptr); });
  while (!inst->Status("slow").Installing || https_.RequestCount() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Is(inst->Install(Context(), "slow", nullptr), ErrAlreadyInstalling));
  EXPECT_EQ(inst->Status("slow").Progress.Total, -1);
  inst->Cancel("slow");
  Error err = first.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  Status st = inst->Status("slow");
  EXPECT_FALSE(st.Installing);
  EXPECT_EQ(st.Err, "");
  EXPECT_TRUE(leftovers("slow").empty());
}

TEST_F(InstallTest, RecordsAndReinstall) {
  const std::string sha = Sha256Hex(payload_);
  const int64_t size = static_cast<int64_t>(payload_.size());
  Server node = downloadServer("node", "/server", size, sha);
  node.Source = "node";
  Server two = downloadServer("srv", "/server", size, sha);
  two.Version = "2.0.0";
  reg_->Servers = json::List<Server>({downloadServer("srv", "/server", size, sha), node});
  {
    auto inst = make();
    ASSERT_FALSE(inst->Install(Context(), "srv", nullptr));
    ASSERT_FALSE(WriteFileAtomic(tmp_.Join("bin/mynode"), "#!/bin/sh\n", 0755));
    ASSERT_FALSE(inst->SetCustom("node", tmp_.Join("bin/mynode")));
    ASSERT_FALSE(inst->Install(Context(), "node", nullptr));
    EXPECT_EQ(inst->Record("node").first.Custom, "");
  }
  reg_->Servers = json::List<Server>({two, node});
  {
    auto inst = make();
    ASSERT_FALSE(inst->Install(Context(), "srv", nullptr));
    EXPECT_EQ(inst->Record("srv").first.Previous, "srv/1.0.0");
    // The same version again: swapped through a set-aside folder, and the
    // older previous is kept.
    ASSERT_FALSE(WriteFileAtomic(tmp_.Join("lsp/srv/2.0.0/marker"), "old", 0644));
    ASSERT_FALSE(inst->Install(Context(), "srv", nullptr));
    auto [rec, ok] = inst->Record("srv");
    EXPECT_EQ(rec.Dir, "srv/2.0.0");
    EXPECT_EQ(rec.Previous, "srv/1.0.0");
    EXPECT_FALSE(Lstat(tmp_.Join("lsp/srv/2.0.0/marker")).has_value());
    EXPECT_TRUE(leftovers("srv").empty());
  }
  // The record survives a new installer (state.json).
  auto inst = make();
  EXPECT_EQ(inst->Record("srv").first.Previous, "srv/1.0.0");
}

TEST_F(InstallTest, GoRoad) {
  Server gopls;
  gopls.ID = "gopls";
  gopls.Name = "gopls";
  gopls.Version = "v0.16.0";
  gopls.Source = "go";
  gopls.Module = "golang.org/x/tools/gopls";
  reg_->Servers = json::List<Server>({gopls});
  auto inst = make();
  EXPECT_EQ(inst->Install(Context(), "gopls", nullptr).message(), "lsp: a required program is missing: Go is not on the PATH");

  const std::string envLog = tmp_.Join("go-env"), argsLog = tmp_.Join("go-args");
  script("go", "env > " + envLog + "\necho \"$@\" > " + argsLog + "\npwd >> " + argsLog +
                   "\nprintf 'gopls-binary' > \"$GOBIN/gopls\"\n");
  env_ = {"PATH=/usr/bin:/bin", "GOFLAGS=-insecure", "GOWORK=/w", "GOINSECURE=*", "GONOSUMDB=*",
          "GONOSUMCHECK=1", "GOBIN=/elsewhere", "GOSUMDB=off", "GOPRIVATE=*", "GONOPROXY=*", "goproxy=direct"};
  std::vector<std::pair<int64_t, int64_t>> reports;
  ASSERT_FALSE(inst->Install(Context(), "gopls", [&](int64_t d, int64_t t) { reports.emplace_back(d, t); }));
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, -1}}));
  const std::string e = *ReadFile(envLog);
  EXPECT_THAT(e, HasSubstr("GOTOOLCHAIN=local\n"));
  EXPECT_THAT(e, HasSubstr("GOFLAGS=-mod=mod\n"));
  EXPECT_THAT(e, HasSubstr("goproxy=direct\n"));
  for (const std::string& gone : std::vector<std::string>{"GOWORK", "GOINSECURE", "GONOSUMDB", "GONOSUMCHECK", "GOSUMDB", "GOPRIVATE",
                           "GONOPROXY", "GOFLAGS=-insecure", "GOBIN=/elsewhere"}) {
    EXPECT_THAT(e, Not(HasSubstr(gone + (gone.contains('=') ? "" : "=")))) << gone;
  }
  EXPECT_THAT(e, HasSubstr("GOBIN=" + tmp_.Join("lsp/gopls/.staging-")));
  EXPECT_THAT(*ReadFile(argsLog), ::testing::StartsWith("install golang.org/x/tools/gopls@v0.16.0\n"));
  auto [rec, ok] = inst->Record("gopls");
  EXPECT_EQ(rec.Binary, "gopls/v0.16.0/gopls");
  EXPECT_EQ(rec.Bytes, 12);

  // Another GOSUMDB is passed on.
  env_ = {"PATH=/usr/bin:/bin", "GOSUMDB=sum.example.com"};
  ASSERT_FALSE(inst->Install(Context(), "gopls", nullptr));
  EXPECT_THAT(*ReadFile(envLog), HasSubstr("GOSUMDB=sum.example.com\n"));

  struct Case {
    std::string name, body, want;
  };
  const Case cases[] = {
      {"long error output", "head -c 20000 /dev/zero | tr '\\\\0' 'e' >&2\necho >&2\necho '  " +
                                std::string(400, 'z') + "  ' >&2\nexit 2\n",
       "lsp: go install failed (exit 2): " + std::string(300, 'z')},
      {"no program", "exit 0\n", "lsp: go install wrote no gopls"},
  };
  for (const Case& c : cases) {
    script("go", c.body);
    Error err = inst->Install(Context(), "gopls", nullptr);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_TRUE(leftovers("gopls").empty()) << c.name;
  }

  // Cancelling kills go and the program it started.
  const std::string childPid = tmp_.Join("child-pid");
  script("go", "sleep 60 &\necho $! > " + childPid + "\nwait\n");
  std::future<Error> run = std::async(std::launch::async, [&] { return inst->Install(Context(), "gopls", nullptr); });
  while (!ReadFile(childPid).has_value() || ReadFile(childPid)->empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  inst->Cancel("gopls");
  Error err = run.get();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  EXPECT_EQ(inst->Status("gopls").Err, "");
  const int pid = std::stoi(*ReadFile(childPid));
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(leftovers("gopls").empty());
}

TEST_F(InstallTest, NpmRoad) {
  auto npmServer = [](std::string id) {
    Server s;
    s.ID = std::move(id);
    s.Name = s.ID;
    s.Version = "4.10.0";
    s.Source = "npm";
    s.Npm = NpmInstall{.Package = "pkg", .Lock = "shared", .Entry = "node_modules/pkg/" + s.ID + ".js", .Size = 77};
    return s;
  };
  Server node;
  node.ID = "node";
  node.Source = "node";
  reg_->Servers = json::List<Server>({npmServer("json"), npmServer("css"), node});
  auto inst = make();
  EXPECT_TRUE(Is(inst->Install(Context(), "json", nullptr), ErrNeedsNode));

  // A stand-in node whose npm script sits where the official archives put
  // it; it logs its arguments and environment and writes both entries.
  ASSERT_TRUE(MkdirAll(tmp_.Join("locks/shared"), 0755));
  ASSERT_TRUE(MkdirAll(tmp_.Join("lib/node_modules/npm/bin"), 0755));
  ASSERT_FALSE(WriteFileAtomic(tmp_.Join("locks/shared/package.json"), "{\"name\":\"x\"}", 0644));
  ASSERT_FALSE(WriteFileAtomic(tmp_.Join("locks/shared/package-lock.json"), "{}", 0644));
  ASSERT_FALSE(WriteFileAtomic(tmp_.Join("lib/node_modules/npm/bin/npm-cli.js"), "", 0644));
  const std::string runs = tmp_.Join("npm-runs");
  script("node", "echo \"$@\" >> " + runs + "\nenv > " + tmp_.Join("npm-env") +
                     "\ntest -f package-lock.json || exit 9\nif [ -n \"$FAIL\" ]; then printf 'warn\\nERR! first\\nERR! last\\n\\n' >&2; "
                     "exit 1; fi\nmkdir -p node_modules/pkg\necho s > node_modules/pkg/json.js\necho s > "
                     "node_modules/pkg/css.js\n");
  ASSERT_FALSE(inst->SetCustom("node", tmp_.Join("bin/node")));
  env_ = {"Path=/usr/bin:/bin", "npm_config_audit=true"};
  std::vector<std::pair<int64_t, int64_t>> reports;
  ASSERT_FALSE(inst->Install(Context(), "json", [&](int64_t d, int64_t t) { reports.emplace_back(d, t); }));
  EXPECT_EQ(*ReadFile(runs), tmp_.Join("lib/node_modules/npm/bin/npm-cli.js") +
                                 " ci --ignore-scripts --no-audit --no-fund --no-update-notifier\n");
  const std::string e = *ReadFile(tmp_.Join("npm-env"));
  EXPECT_THAT(e, HasSubstr("Path=" + tmp_.Join("bin") + ":/usr/bin:/bin\n"));
  EXPECT_THAT(e, Not(HasSubstr("PATH=")));
  for (std::string want : {"npm_config_ignore_scripts=true", "npm_config_update_notifier=false",
                           "npm_config_fund=false", "npm_config_audit=false"}) {
    EXPECT_THAT(e, HasSubstr(want + "\n"));
  }
  EXPECT_EQ(reports.back(), std::make_pair(int64_t{77}, int64_t{77}));
  auto [rec, ok] = inst->Record("json");
  EXPECT_EQ(rec.Dir, "npm/shared/4.10.0");
  EXPECT_EQ(rec.Binary, "npm/shared/4.10.0/node_modules/pkg/json.js");
  EXPECT_TRUE(Lstat(tmp_.Join("lsp/npm/shared/4.10.0/.keplo-complete")).has_value());

  // The second server of the lock runs no npm.
  ASSERT_FALSE(inst->Install(Context(), "css", nullptr));
  EXPECT_EQ(inst->Record("css").first.Dir, "npm/shared/4.10.0");
  EXPECT_EQ(ReadFile(runs)->size(), ReadFile(runs)->find('\n') + 1);

  // Without the marker it installs again; a failing npm reports its last
  // line and leaves the earlier installation in place.
  ASSERT_FALSE(RemoveAll(tmp_.Join("lsp/npm/shared/4.10.0/.keplo-complete")));
  env_.push_back("FAIL=1");
  Error err = inst->Install(Context(), "json", nullptr);
  EXPECT_EQ(err.message(), "lsp: npm ci failed (exit 1): ERR! last");
  EXPECT_TRUE(Lstat(tmp_.Join("lsp/npm/shared/4.10.0/node_modules/pkg/json.js")).has_value());
  std::vector<std::string> staging;
  Result<std::vector<DirEntry>> left = ReadDir(tmp_.Join("lsp/npm/shared"));
  ASSERT_TRUE(left.has_value());
  for (const DirEntry& d : *left) staging.push_back(d.name);
  EXPECT_EQ(staging, std::vector<std::string>{"4.10.0"});

  // Without npm beside Node.js or on the PATH nothing runs.
  ASSERT_FALSE(RemoveAll(tmp_.Join("lib")));
  env_ = {"PATH=" + tmp_.Join("nothing")};
  err = inst->Install(Context(), "json", nullptr);
  EXPECT_EQ(err.message(), "lsp: a required program is missing: npm is neither next to Node.js nor on the PATH");
  EXPECT_TRUE(Is(err, ErrMissingProgram));
}

}  // namespace
}  // namespace keplo::lsp
