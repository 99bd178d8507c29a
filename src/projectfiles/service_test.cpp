#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "projectfiles/files.h"

namespace keplo::projectfiles {
namespace {

namespace fs = std::filesystem;

void put(const std::string& p, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  ASSERT_OK(WriteFileAtomic(p, text, mode));
}

void sh(const std::string& dir, const std::string& script) {
  Command c;
  c.dir = dir;
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1",
                                   "GIT_CONFIG_GLOBAL=/dev/null"};
  Result<RunResult> r = RunShell(Background(), script, c);
  ASSERT_TRUE(r && r->exited && r->exit_code == 0) << script << (r ? r->stderr_data : r.error().message());
}

std::string gitPath() { return LookPath("git").value_or(""); }

class ProjectFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    real_ = fs::canonical(tmp_.path()).string();
    root_ = real_ + "/proj";
    out_ = real_ + "/out";
    fs::create_directories(root_);
    fs::create_directories(out_);
  }
  ScopedTempDir tmp_{"projectfiles-"};
  std::string real_, root_, out_;
};

TEST_F(ProjectFiles, ResolutionTable) {
  put(root_ + "/a/b/c", "x");
  put(out_ + "/secret/s.txt", "s");
  fs::create_symlink("a/b", root_ + "/inner");
  fs::create_symlink(out_ + "/secret", root_ + "/away");
  fs::create_symlink(root_ + "/missing", root_ + "/dangling");
  fs::create_symlink(root_, real_ + "/viaLink");
  struct resCase {
    std::string rel;
    bool tail;
    std::string want;  // resolvedRel, or "!" + error text
  };
  const resCase cases[] = {
      {"", false, "."},
      {".", false, "."},
      {"./", false, "."},
      {"a//b/./c/", false, "a/b/c"},
      {"inner/c", false, "a/b/c"},
      {"a/../b", false, "!files: path is outside the project root"},
      {"/etc/passwd", false, "!files: path is outside the project root"},
      {"a\\b", false, "!files: path is outside the project root"},
      {"a:b", false, "!files: path is outside the project root"},
      {std::string("a\0b", 3), false, "!files: path is outside the project root"},
      {"away", false, "!files: path is outside the project root"},
      {"dangling", false, "!files: path is outside the project root: dangling symbolic link"},
      {"dangling/x/y", true, "!files: path is outside the project root: dangling symbolic link"},
      {"new/dir/file.txt", true, "new/dir/file.txt"},
  };
  for (const resCase& c : cases) {
    SCOPED_TRACE(c.rel);
    Result<Resolved> r = Resolve(root_, c.rel, c.tail);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want.substr(1));
      EXPECT_TRUE(Is(r.error(), ErrOutsideRoot));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->resolvedRel, c.want);
      EXPECT_EQ(r->realRoot, root_);
    }
  }
  Result<Resolved> missing = Resolve(root_, "new/dir/file.txt", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A root through a link: results relative to its target.
  Result<Resolved> via = Resolve(real_ + "/viaLink", "a/b", false);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->realRoot, root_);
  EXPECT_EQ(via->abs, root_ + "/a/b");
  // A root that is a file.
  Result<Resolved> file = Resolve(root_ + "/a/b/c", "", false);
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrNotDir));
  EXPECT_TRUE(file.error().message().starts_with("files: project root: "));
  // resolveLinked finds the outside entry below the link, nothing for a
  // dangling one.
  Result<Linked> l = ResolveLinked(root_, "away/s.txt");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->found);
  EXPECT_EQ(l->target, out_ + "/secret/s.txt");
  EXPECT_FALSE(ResolveLinked(root_, "dangling")->found);

  EXPECT_EQ(Within("/a/b", "/a/b"), ".");
  EXPECT_EQ(Within("/a/b", "/a/bc"), std::nullopt);
  EXPECT_EQ(Within("/", "/x"), "x");
}

TEST_F(ProjectFiles, EscapeAfterTheCheckIsRefused) {
  put(root_ + "/sub/f.txt", "inside");
  put(out_ + "/f.txt", "outside");
  Result<Resolved> r = Resolve(root_, "sub/f.txt", false);
  ASSERT_TRUE(r);
  // The folder becomes a link to outside after the check.
  fs::rename(root_ + "/sub", root_ + "/sub.old");
  fs::create_symlink(out_, root_ + "/sub");
  Result<RootedDir> h = RootedDir::Open(r->realRoot);
  ASSERT_TRUE(h);
  Result<std::pair<UniqueFd, FileInfo>> rd = OpenRegular(*h, r->resolvedRel);
  ASSERT_FALSE(rd);
  Error e = ConfinedErr(rd.error());
  EXPECT_TRUE(Is(e, ErrOutsideRoot));
  EXPECT_TRUE(e.message().starts_with("files: path is outside the project root: ")) << e.message();
  Result<UniqueFd> cr = h->OpenAt("sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_FALSE(cr);
  EXPECT_TRUE(Is(ConfinedErr(cr.error()), ErrOutsideRoot));
  EXPECT_TRUE(Is(ConfinedErr(h->Rename("sub.old/f.txt", "sub/f.txt")), ErrOutsideRoot));
  EXPECT_EQ(ReadFile(out_ + "/f.txt").value_or(""), "outside");
  EXPECT_FALSE(fs::exists(out_ + "/new.txt"));
}

TEST_F(ProjectFiles, ReadSizesAndContent) {
  Service svc;
  const int64_t max = 1 << 20;
  struct readCase {
    const char* name;
    std::string data;
    bool text, binary, tooLarge;
  };
  std::string nul8192(8191, 'a');
  nul8192 += '\0';
  std::string nul8193(8192, 'a');
  nul8193 += '\0';
  const readCase cases[] = {
      {"exact.txt", std::string(max, 'a'), true, false, false},
      {"over.txt", std::string(max + 1, 'a'), false, false, true},
      {"empty.txt", "", true, false, false},
      {"nul8192.txt", nul8192, false, true, false},
      {"nul8193.txt", nul8193, true, false, false},
      {"bad.txt", "ok\xff", false, true, false},
  };
  for (const readCase& c : cases) {
    SCOPED_TRACE(c.name);
    put(root_ + "/" + c.name, c.data);
    Result<FileContent> f = svc.ReadFile(Background(), root_, c.name);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->text.has_value(), c.text);
    EXPECT_EQ(f->binary, c.binary);
    EXPECT_EQ(f->tooLarge, c.tooLarge);
    EXPECT_EQ(f->hash, c.tooLarge ? "" : HashBytes(c.data));
    EXPECT_EQ(f->language, "plaintext");
    if (c.text) {
      EXPECT_EQ(*f->text, c.data);
    }
  }
  fs::create_directories(root_ + "/dir");
  EXPECT_TRUE(Is(svc.ReadFile(Background(), root_, "dir").error(), ErrNotRegular));
  EXPECT_TRUE(IsNotExist(svc.ReadFile(Background(), root_, "none").error()));
  // Through a link leaving the project: read-only with its target.
  put(out_ + "/o.py", "print(1)\n");
  fs::create_symlink(out_, root_ + "/away");
  Result<FileContent> o = svc.ReadFile(Background(), root_, "away/o.py");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->readOnly);
  EXPECT_EQ(o->linkTarget, out_ + "/o.py");
  EXPECT_EQ(o->path, "away/o.py");
  EXPECT_EQ(o->language, "python");
}

TEST_F(ProjectFiles, Write) {
  Service svc;
  ::umask(022);
  auto tempLeft = [&](const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(".keplo-") != std::string::npos) return true;
    }
    return false;
  };
  // New nested file: folders 0755, file 0644.
  Result<FileContent> w = svc.WriteFile(Background(), root_, "n/m/f.txt", "one", "");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(fs::status(root_ + "/n/m").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(root_ + "/n/m/f.txt").permissions() & fs::perms::mask, fs::perms(0644));
  // No hash and an existing file; a stale hash; a missing file with a hash.
  EXPECT_TRUE(Is(svc.WriteFile(Background(), root_, "n/m/f.txt", "x", "").error(), ErrChanged));
  EXPECT_TRUE(Is(svc.WriteFile(Background(), root_, "n/m/f.txt", "x", HashBytes("zzz")).error(), ErrChanged));
  EXPECT_TRUE(Is(svc.WriteFile(Background(), root_, "gone.txt", "x", HashBytes("")).error(), ErrChanged));
  // Upper-case hash works; mode 04755 keeps 0755 without set-id.
  put(root_ + "/run.sh", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chmod((root_ + "/run.sh").c_str(), 04755), 0);
  Result<FileContent> r = svc.WriteFile(Background(), root_, "run.sh", "#!/bin/sh\necho\n",
                                        ToUpperASCII(HashBytes("#!/bin/sh\n")));
  ASSERT_TRUE(r) << r.error().message();
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(root_ + "/run.sh").value_or(""), "#!/bin/sh\necho\n");
  EXPECT_EQ(r->language, "shell");
  // Too large; the root itself; a folder where the file is.
  EXPECT_TRUE(Is(svc.WriteFile(Background(), root_, "big", std::string((1 << 20) + 1, 'a'), "").error(),
                 ErrContentTooLarge));
  EXPECT_TRUE(svc.WriteFile(Background(), root_, "big", std::string(1 << 20, 'a'), ""));
  EXPECT_TRUE(Is(svc.WriteFile(Background(), root_, "", "x", "").error(), ErrNotRegular));
  fs::create_directories(root_ + "/d");
  EXPECT_TRUE(Is(svc.WriteFile(Background(), root_, "d", "x", HashBytes("")).error(), ErrNotRegular));
  // Writing through an outside link is refused.
  fs::create_symlink(out_, root_ + "/away");
  EXPECT_TRUE(Is(svc.WriteFile(Background(), root_, "away/x.txt", "x", "").error(), ErrOutsideRoot));
  EXPECT_FALSE(fs::exists(out_ + "/x.txt"));
  EXPECT_FALSE(tempLeft(root_));
  EXPECT_FALSE(tempLeft(root_ + "/n/m"));
}

TEST_F(ProjectFiles, ListingOrderFlagsAndErrors) {
  Service svc;
  for (const char* f : {"a", "B", "b", ".gitignore"}) put(root_ + "/" + f, "x");
  put(root_ + "/.git", "gitdir: elsewhere");
  fs::create_directories(root_ + "/z/deep");
  put(root_ + "/z/deep/f.go", "package x");
  put(out_ + "/o/in.txt", "x");
  fs::create_symlink(out_ + "/o", root_ + "/away");
  Result<std::vector<FileEntry>> l = svc.ListDir(Background(), root_, "", false, {"z/deep/f.go"});
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::string> names;
  for (const FileEntry& e : *l) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"away", "z", ".gitignore", "a", "B", "b"}));
  EXPECT_TRUE((*l)[0].dir && (*l)[0].outside && (*l)[0].readOnly);
  EXPECT_TRUE((*l)[1].changed);
  Result<std::vector<FileEntry>> z = svc.ListDir(Background(), root_, "z/deep", false, {"z/deep/f.go"});
  ASSERT_TRUE(z);
  ASSERT_EQ(z->size(), 1u);
  EXPECT_EQ((*z)[0].path, "z/deep/f.go");
  EXPECT_TRUE((*z)[0].changed);
  EXPECT_EQ((*z)[0].size, 9);
  Result<std::vector<FileEntry>> through = svc.ListDir(Background(), root_, "away", false, {});
  ASSERT_TRUE(through) << through.error().message();
  ASSERT_EQ(through->size(), 1u);
  EXPECT_EQ((*through)[0].path, "away/in.txt");
  EXPECT_TRUE((*through)[0].readOnly);
  EXPECT_TRUE(Is(svc.ListDir(Background(), root_, "a", false, {}).error(), ErrNotDir));
  // Without git the flag changes nothing.
  EXPECT_EQ(svc.ListDir(Background(), root_, "", true, {})->size(), 6u);
}

TEST_F(ProjectFiles, IgnoredFromARealRepository) {
  const std::string git = gitPath();
  if (git.empty()) GTEST_SKIP() << "git is not installed";
  sh(root_, "git init -q . && printf 'node_modules/\\n*.log\\n' > .gitignore");
  put(root_ + "/node_modules/x/i.js", "x");
  put(root_ + "/app.log", "x");
  put(root_ + "/main.ts", "x");
  Service svc(Options{.gitPath = git});
  Result<std::vector<FileEntry>> l = svc.ListDir(Background(), root_, "", false, {});
  ASSERT_TRUE(l);
  std::vector<std::string> names;
  for (const FileEntry& e : *l) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "main.ts"}));
  Result<std::vector<FileEntry>> all = svc.ListDir(Background(), root_, "", true, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_TRUE((*all)[0].ignored);  // node_modules
  // Many paths through one git run, outside a repository, cancelled.
  std::vector<std::string> many;
  for (int i = 0; i < 20000; ++i) many.push_back("dir" + std::to_string(i) + "/file-with-a-long-name.log");
  Result<std::set<std::string>> got = svc.CheckIgnore(Background(), root_, many);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 20000u);
  EXPECT_TRUE(svc.CheckIgnore(Background(), out_, {"a"})->empty());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(svc.CheckIgnore(ctx, root_, {"a.log"}));
}

TEST_F(ProjectFiles, SlowGitGivesNothingAfterItsLimit) {
  put(real_ + "/slowgit", "#!/bin/sh\nexec sleep 30\n", 0755);
  Service svc(Options{.gitPath = real_ + "/slowgit", .gitTimeout = std::chrono::milliseconds(300)});
  Result<std::set<std::string>> got = svc.CheckIgnore(Background(), root_, {"a"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(ProjectFilesLanguage, Table) {
  struct langCase {
    std::string path;
    std::optional<std::string> content;
    std::string want;
  };
  const langCase cases[] = {
      {"Dockerfile", {}, "dockerfile"},
      {"dockerfile.prod", {}, "dockerfile"},
      {"x/Containerfile.dev", {}, "dockerfile"},
      {"api.Dockerfile", {}, "dockerfile"},
      {"Dockerfile/readme", {}, "plaintext"},
      {"Cargo.lock", {}, "toml"},
      {"Gemfile.lock", {}, "plaintext"},
      {".env", {}, "shell"},
      {".env.local", {}, "plaintext"},
      {"main.C", {}, "cpp"},
      {"MAIN.H", {}, "cpp"},
      {"run", "#!/usr/bin/env -S deno run --allow-read\n", "typescript"},
      {"run", "#!/usr/bin/env NODE_ENV=x node\n", "javascript"},
      {"run", "#!/usr/local/bin/python3.12\n", "python"},
      {"run", "#!/bin/env\n", "plaintext"},
      {"x.py", "#!/bin/sh\n", "python"},
      {"src/", {}, "plaintext"},
      {"a.tsx", {}, "tsx"},
  };
  for (const langCase& c : cases) {
    std::optional<std::string_view> content;
    if (c.content) content = *c.content;
    EXPECT_EQ(DetectLanguage(c.path, content), c.want) << c.path;
  }
  EXPECT_TRUE(GitEntry(".git"));
  EXPECT_TRUE(GitEntry("pkg/.git"));
  EXPECT_FALSE(GitEntry(".git/HEAD"));
  EXPECT_FALSE(GitEntry("a/b"));
  EXPECT_TRUE(InGitDir(".git/HEAD"));
  EXPECT_EQ(GitEnv({"GIT_DIR=x", "git_work_tree=y", "PATH=/bin", "LC_ALL=en"}),
            (std::vector<std::string>{"PATH=/bin", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C", "GIT_TERMINAL_PROMPT=0"}));
}

}  // namespace
}  // namespace keplo::projectfiles
