// The trust store over known_hosts files written by the real ssh-keygen:
// plain, hashed (-H), wildcard and negated patterns, non-default ports,
// @revoked; and the application's own file (add, list, remove).
#include "dbx/sshdial/knownhosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"

namespace keplo::dbx::sshdial {
namespace {

std::string khRead(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("ssh-keygen")) GTEST_SKIP() << "ssh-keygen (openssh-client) is not installed";
    ed1_ = makeKey("ed1", "ed25519");
    ed2_ = makeKey("ed2", "ed25519");
    rsa_ = makeKey("rsa", "rsa");
  }
  PublicKey makeKey(const std::string& name, const std::string& type) {
    std::string path = dir_.Join(name);
    Command c;
    c.args = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
    if (type == "rsa") c.args.insert(c.args.end(), {"-b", "2048"});
    Result<RunResult> r = RunCommand(Context(), c);
    EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().message());
    lines_[name] = khRead(path + ".pub");
    Result<PublicKey> k = ParsePublicKeyLine(lines_[name]);
    EXPECT_TRUE(k.has_value());
    return k ? *k : PublicKey{};
  }
  // "type base64" of a key made by makeKey.
  std::string keyText(const std::string& name) {
    std::istringstream in(lines_[name]);
    std::string t, b;
    in >> t >> b;
    return t + " " + b;
  }
  std::string writeFile(const std::string& name, const std::string& text) {
    std::string p = dir_.Join(name);
    std::ofstream(p) << text;
    return p;
  }
  std::string kind(const keplo::Error& err) {
    const Error* e = AsError(err);
    return e ? e->kind : "other: " + err.message();
  }
  ScopedTempDir dir_;
  std::map<std::string, std::string> lines_;
  PublicKey ed1_, ed2_, rsa_;
};

TEST_F(KnownHostsTest, ChecksAgainstUserFiles) {
  std::string user = writeFile("known_hosts",
                               "# comment\n\n"
                               "plain.example " + keyText("ed1") + "\n"
                               "[127.0.0.1]:2222 " + keyText("ed1") + "\n"
                               "*.wild.example,!bad.wild.example " + keyText("ed1") + "\n"
                               "rsa.example " + keyText("rsa") + " a comment\n"
                               "@revoked revoked.example " + keyText("ed1") + "\n"
                               "revoked.example " + keyText("ed1") + "\n"
                               "@cert-authority *.ca.example " + keyText("ed2") + "\n");
  std::string hashed = writeFile("hashed", "hashed.example " + keyText("ed2") + "\n[10.0.0.5]:2200 " +
                                               keyText("ed2") + "\n");
  Command h;
  h.args = {"ssh-keygen", "-q", "-H", "-f", hashed};
  Result<RunResult> hr = RunCommand(Context(), h);
  ASSERT_TRUE(hr && hr->Success());
  ASSERT_EQ(khRead(hashed).find("hashed.example"), std::string::npos);

  KnownHosts kh({user, hashed, dir_.Join("absent")}, "");
  struct Case {
    std::string addr;
    PublicKey key;
    std::string want;  // "yes", "no", or the error kind
  } cases[] = {
      {"plain.example:22", ed1_, "yes"},
      {"PLAIN.example:22", ed1_, "yes"},
      {"plain.example:2222", ed1_, "no"},
      {"127.0.0.1:2222", ed1_, "yes"},
      {"127.0.0.1:22", ed1_, "no"},
      {"plain.example:22", ed2_, "host-changed"},
      {"db.wild.example:22", ed1_, "yes"},
      {"bad.wild.example:22", ed1_, "no"},
      {"hashed.example:22", ed2_, "yes"},
      {"10.0.0.5:2200", ed2_, "yes"},
      {"hashed.example:22", ed1_, "host-changed"},
      {"rsa.example:22", rsa_, "yes"},
      {"revoked.example:22", ed1_, "host-changed"},
      {"x.ca.example:22", ed2_, "no"},
      {"nobody.example:22", ed1_, "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<bool> k = kh.Known(c.addr, c.key);
    std::string got = k ? (*k ? "yes" : "no") : kind(k.error());
    EXPECT_EQ(got, c.want);
    if (!k && AsError(k.error())) {
      EXPECT_EQ(AsError(k.error())->hostPort, c.addr);
      EXPECT_EQ(AsError(k.error())->fingerprint, Fingerprint(c.key));
    }
  }
  EXPECT_EQ(kh.HostKeys("rsa.example:22")->algorithms,
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  EXPECT_EQ(kh.HostKeys("hashed.example:22")->algorithms, (std::vector<std::string>{"ssh-ed25519"}));
  EXPECT_TRUE(kh.HostKeys("nobody.example:22")->algorithms.empty());

  // The fingerprint is ssh-keygen's.
  Command fp;
  fp.args = {"ssh-keygen", "-l", "-E", "sha256", "-f", dir_.Join("ed1.pub")};
  Result<RunResult> fr = RunCommand(Context(), fp);
  ASSERT_TRUE(fr && fr->Success());
  EXPECT_NE(fr->stdout_data.find(Fingerprint(ed1_) + " "), std::string::npos) << fr->stdout_data;
}

TEST_F(KnownHostsTest, NoFilesAndBrokenFiles) {
  KnownHosts none({dir_.Join("a"), dir_.Join("b")}, dir_.Join("c"));
  Result<HostKeysResult> hk = none.HostKeys("h:22");
  ASSERT_OK(hk);
  EXPECT_TRUE(hk->algorithms.empty());
  keplo::Error err = hk->check("h:22", ed1_);
  ASSERT_NE(As<KeyError>(err), nullptr);
  EXPECT_TRUE(As<KeyError>(err)->want.empty());
  EXPECT_EQ(*none.Known("h:22", ed1_), false);

  KnownHosts broken({writeFile("broken", "host ssh-ed25519 !!notbase64\n")}, "");
  Result<HostKeysResult> b = broken.HostKeys("h:22");
  ASSERT_FALSE(b);
  EXPECT_EQ(AsError(b.error())->message, "A known_hosts file cannot be read.");
}

TEST_F(KnownHostsTest, AddWritesTheFixedLineForm) {
  std::string user = writeFile("user_known", "taken.example " + keyText("ed1") + "\n");
  std::string app = dir_.Join("data/sub/known_hosts");
  KnownHosts kh({user}, app);
  ASSERT_OK(kh.Add("db.example:22", ed1_));
  ASSERT_OK(kh.Add("db.example:2222", ed1_));
  ASSERT_OK(kh.Add("[::1]:22", ed2_));
  ASSERT_OK(kh.Add("[fe80::1]:2200", ed2_));
  ASSERT_OK(kh.Add("db.example:22", ed1_));      // known in the app file: nothing written
  ASSERT_OK(kh.Add("taken.example:22", ed1_));   // known in the user file: nothing written
  std::string want = "db.example " + keyText("ed1") + "\n[db.example]:2222 " + keyText("ed1") + "\n::1 " +
                     keyText("ed2") + "\n[fe80::1]:2200 " + keyText("ed2") + "\n";
  EXPECT_EQ(khRead(app), want);

  keplo::Error changed = kh.Add("taken.example:22", ed2_);
  EXPECT_EQ(kind(changed), "host-changed");
  EXPECT_EQ(khRead(app), want);

  for (std::string_view bad : {"", "a b:22", "a%b:22"}) {
    keplo::Error err = kh.Add(bad, ed1_);
    ASSERT_TRUE(AsError(err));
    EXPECT_EQ(AsError(err)->message, "The SSH host is not valid.");
  }
  struct stat st;
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("data/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(KnownHosts({}, "").Add("h:22", ed1_).message(), "sshdial: no app known_hosts file");
}

TEST_F(KnownHostsTest, ListAndRemove) {
  std::string hashed = writeFile("to_hash", "secret.example " + keyText("ed2") + "\n");
  Command h;
  h.args = {"ssh-keygen", "-q", "-H", "-f", hashed};
  ASSERT_TRUE(RunCommand(Context(), h)->Success());
  std::string hashed_line = khRead(hashed);
  std::string hashed_host = hashed_line.substr(0, hashed_line.find(' '));

  std::string app = writeFile("app_known", "# kept comment\n\n"
                                           "two.example " + keyText("ed1") + "\n"
                                           "two.example " + keyText("ed2") + "\n"
                                           "@revoked gone.example " + keyText("ed1") + "\n" +
                                           hashed_line);
  KnownHosts kh({}, app);
  Result<std::vector<Entry>> list = kh.List();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (Entry{"two.example", "ssh-ed25519", Fingerprint(ed1_)}));
  EXPECT_EQ((*list)[2].Host, hashed_host);

  struct stat before, after;
  ASSERT_EQ(::stat(app.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*kh.Remove("two.example", "SHA256:nothing"), false);
  ASSERT_EQ(::stat(app.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  EXPECT_EQ(*kh.Remove("two.example", Fingerprint(ed1_)), true);
  EXPECT_EQ(khRead(app), "# kept comment\n\ntwo.example " + keyText("ed2") + "\n@revoked gone.example " +
                             keyText("ed1") + "\n" + hashed_line);
  ASSERT_EQ(::stat(app.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  // A line over 1 MiB fails both.
  KnownHosts big({}, writeFile("big_known", std::string((1 << 20) + 1, 'x') + "\n"));
  EXPECT_FALSE(big.List());
  EXPECT_FALSE(big.Remove("x", "y"));
  // No file: nothing listed, nothing removed.
  KnownHosts absent({}, dir_.Join("nope"));
  EXPECT_TRUE(absent.List()->empty());
  EXPECT_EQ(*absent.Remove("x", "y"), false);
}

}  // namespace
}  // namespace keplo::dbx::sshdial
