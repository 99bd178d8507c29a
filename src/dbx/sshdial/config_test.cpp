// SSH route resolution over fixture configuration files in a fixture home
// folder, and the ProxyJump syntax rules.
#include "dbx/sshdial/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::dbx::sshdial {
namespace {

std::string cfgKindMessage(const keplo::Error& err) {
  const Error* e = AsError(err);
  if (!e) return "not sshdial: " + err.message();
  return e->kind + ": " + e->message;
}

class SshConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    old_user_ = std::getenv("USER") ? std::getenv("USER") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("USER", "me", 1);
    ::mkdir(home_.Join(".ssh").c_str(), 0700);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::setenv("USER", old_user_.c_str(), 1);
  }
  std::string writeConfig(const std::string& text) {
    std::string p = home_.Join("ssh_config");
    std::ofstream(p) << text;
    return p;
  }
  std::string key(const std::string& name) { return home_.Join(".ssh/" + name); }
  ScopedTempDir home_;
  std::string old_home_, old_user_;
};

TEST_F(SshConfigTest, AliasWithHostNameTokensAndSectionValues) {
  SSHConfig c;
  c.Host = "db";
  c.ConfigFile = writeConfig(
      "# comment\n"
      "Host db bastion-*\n"
      "  HostName %h.example%%\n"
      "  Port=2200\n"
      "  User \"ops\"\n"
      "  IdentityFile ~/.ssh/first\n"
      "Match host db\n"
      "  User wrong\n"
      "Host *\n"
      "  IdentityFile ~/.ssh/second\n"
      "  User fallback\n"
      "  Include other.conf\n");
  // "%%" inside a host name is no valid host text; use the clean form.
  Result<Target> bad = Resolve(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(cfgKindMessage(bad.error()), "config: The HostName in the SSH config is not valid.");

  c.ConfigFile = writeConfig(
      "Host db\n"
      "  HostName %h.example\n"
      "  Port=2200\n"
      "  User \"ops\"\n"
      "  IdentityFile ~/.ssh/first\n"
      "Host *\n"
      "  IdentityFile ~/.ssh/second\n"
      "  User fallback\n");
  Result<Target> t = Resolve(c);
  ASSERT_OK(t);
  EXPECT_EQ(t->Host, "db.example");
  EXPECT_EQ(t->Port, 2200);
  EXPECT_EQ(t->User, "ops");
  EXPECT_EQ(t->KeyFiles, (std::vector<std::string>{key("first"), key("second")}));
  EXPECT_TRUE(t->Jumps.empty());
  EXPECT_EQ(t->HostPort(), "db.example:2200");

  // Settings win over the file; a settings key file replaces the list.
  c.Port = 5022;
  c.User = "given";
  c.KeyFile = "~/.ssh/chosen";
  t = Resolve(c);
  ASSERT_OK(t);
  EXPECT_EQ(t->Port, 5022);
  EXPECT_EQ(t->User, "given");
  EXPECT_EQ(t->KeyFiles, (std::vector<std::string>{key("chosen")}));
}

TEST_F(SshConfigTest, DefaultsAndOddValues) {
  SSHConfig c;
  c.Host = "plain";
  c.ConfigFile = writeConfig("Host plain\n  Port abc\n");
  Result<Target> t = Resolve(c);
  ASSERT_OK(t);
  EXPECT_EQ(t->Port, 22);
  EXPECT_EQ(t->User, "me");
  EXPECT_EQ(t->KeyFiles, (std::vector<std::string>{key("id_ed25519"), key("id_ecdsa"), key("id_rsa")}));

  // A missing file resolves as no file; "none" reads nothing.
  c.ConfigFile = home_.Join("missing");
  Result<Target> missing = Resolve(c);
  c.ConfigFile = "none";
  Result<Target> none = Resolve(c);
  ASSERT_OK(missing);
  ASSERT_OK(none);
  EXPECT_EQ(*missing, *none);
  // The default file is ~/.ssh/config.
  std::ofstream(home_.Join(".ssh/config")) << "Host plain\n  Port 2022\n";
  c.ConfigFile = "";
  ASSERT_EQ(Resolve(c)->Port, 2022);
}

TEST_F(SshConfigTest, Failures) {
  std::string pc = writeConfig(
      "Host viaproxy\n  ProxyCommand ssh -W %h:%p gw\n"
      "Host pj\n  ProxyJump j1\n  ProxyCommand nc %h %p\n"
      "Host j1\n  ProxyJump j0\n"
      "Host j0 j2 j3 j4 j5\n  User hop\n"
      "Host loopy\n  HostName TARGET\n"
      "Host five\n  ProxyJump j0,j2,j3,j4,j5\n");
  struct Case {
    std::string host, proxyJump, configFile, user, want;
  } cases[] = {
      {"", "", "none", "", "config: the SSH host is missing"},
      {"a/b", "", "none", "", "config: The SSH host is not valid."},
      {"a b", "", "none", "", "config: The SSH host is not valid."},
      {"ok", "", "none", "bad user", "config: The SSH user is not valid."},
      {"viaproxy", "", pc, "", "config: ProxyCommand is not supported; use ProxyJump."},
      {"pj", "none", pc, "", "config: ProxyCommand is not supported; use ProxyJump."},
      {"target", "loopy", pc, "", "config: ProxyJump forms a loop."},
      {"target", "j2,J2", pc, "", "config: ProxyJump forms a loop."},
      {"target", "j1:", pc, "", "config: ProxyJump is not valid: use [user@]host[:port], separated by commas."},
      {"five", "", pc, "", "config: At most 4 jump hosts are supported."},
      {"target", "j1,j2,j3,j4", pc, "", "config: At most 4 jump hosts are supported."},  // j1 brings j0
      {"target", "j2,viaproxy", pc, "", "config: ProxyCommand is not supported; use ProxyJump."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host + " / " + tc.proxyJump);
    SSHConfig c;
    c.Host = tc.host;
    c.ProxyJump = tc.proxyJump;
    c.ConfigFile = tc.configFile;
    c.User = tc.user;
    Result<Target> t = Resolve(c);
    ASSERT_FALSE(t);
    EXPECT_EQ(cfgKindMessage(t.error()), tc.want);
  }
  // With a ProxyJump in effect the alias's ProxyCommand is ignored.
  SSHConfig c;
  c.Host = "pj";
  c.ConfigFile = pc;
  Result<Target> t = Resolve(c);
  ASSERT_OK(t);
  ASSERT_EQ(t->Jumps.size(), 2u);  // j1's own ProxyJump j0 comes first
  EXPECT_EQ(t->Jumps[0].Host, "j0");
  EXPECT_EQ(t->Jumps[1].Host, "j1");

  // An unreadable configuration is a config error with its cause.
  std::string dir = home_.Join("a-folder");
  ::mkdir(dir.c_str(), 0700);
  c.ConfigFile = dir;
  t = Resolve(c);
  ASSERT_FALSE(t);
  EXPECT_EQ(cfgKindMessage(t.error()), "config: the SSH config file cannot be read");
  EXPECT_FALSE(t.error().causes().empty());
  c.ConfigFile = writeConfig("Host x\n  User \"unterminated\n");
  t = Resolve(c);
  ASSERT_FALSE(t);
  EXPECT_EQ(cfgKindMessage(t.error()), "config: the SSH config file cannot be parsed");
}

TEST_F(SshConfigTest, JumpHostsAndTheirKeys) {
  std::string cfg = writeConfig(
      "Host first\n  HostName first.example\n  User jumper\n  IdentityFile ~/.ssh/jumpkey\n  ProxyJump outer:2201\n"
      "Host second\n  ProxyJump never-followed\n  IdentityFile ~/.ssh/id_rsa\n");
  SSHConfig c;
  c.Host = "target";
  c.KeyFile = "~/.ssh/chosen";
  c.ConfigFile = cfg;
  c.ProxyJump = "first, u@second:2222 ";
  Result<Target> t = Resolve(c);
  ASSERT_OK(t);
  ASSERT_EQ(t->Jumps.size(), 3u);
  EXPECT_EQ(t->Jumps[0].HostPort(), "outer:2201");
  EXPECT_EQ(t->Jumps[1].HostPort(), "first.example:22");
  EXPECT_EQ(t->Jumps[1].User, "jumper");
  EXPECT_EQ(t->Jumps[2].HostPort(), "second:2222");
  EXPECT_EQ(t->Jumps[2].User, "u");
  EXPECT_EQ(t->Jumps[1].KeyFiles, (std::vector<std::string>{key("chosen"), key("jumpkey"), key("id_ed25519"),
                                                             key("id_ecdsa"), key("id_rsa")}));
  // Its own identity file equal to a default appears once.
  EXPECT_EQ(t->Jumps[2].KeyFiles,
            (std::vector<std::string>{key("chosen"), key("id_rsa"), key("id_ed25519"), key("id_ecdsa")}));
  EXPECT_TRUE(t->Jumps[0].Jumps.empty());
}

TEST(SshProxyJumpTest, Elements) {
  struct Case {
    std::string text;
    bool ok;
    Hop want;
  } cases[] = {
      {"h:", false, {}},
      {"@h", false, {}},
      {"a:b:c", false, {}},
      {"[name]", false, {}},
      {"[1.2.3.4]", false, {}},
      {"a/b", false, {}},
      {"h:70000", false, {}},
      {"h:0", false, {}},
      {"h%1", false, {}},
      {"[::1]", true, {"", "::1", 0}},
      {"u@[::1]:22", true, {"u", "::1", 22}},
      {"a@b@host", true, {"a@b", "host", 0}},
      {"bare", true, {"", "bare", 0}},
      {"  u@h:2222 ", true, {"u", "h", 2222}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Hop> h = parseHop(c.text);
    ASSERT_EQ(h.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*h, c.want);
    }
  }
}

TEST(SshProxyJumpTest, Normalize) {
  EXPECT_EQ(*NormalizeProxyJump(" a@h1:2200 ,  H2 "), "a@h1:2200,H2");
  EXPECT_EQ(*NormalizeProxyJump("  NONE "), "NONE");
  EXPECT_EQ(*NormalizeProxyJump(""), "");
  Result<std::string> five = NormalizeProxyJump("a,b,c,d,e");
  ASSERT_FALSE(five);
  EXPECT_EQ(AsError(five.error())->message, "At most 4 jump hosts are supported.");
  Result<std::string> empty_piece = NormalizeProxyJump("a,,b");
  ASSERT_FALSE(empty_piece);
  EXPECT_EQ(AsError(empty_piece.error())->message,
            "ProxyJump is not valid: use [user@]host[:port], separated by commas.");
  EXPECT_EQ(empty_piece.error().message(), "sshdial: config");
}

TEST(SshProxyJumpTest, JoinAndBadChars) {
  EXPECT_EQ(joinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(joinHostPort("[::1]", 22), "[::1]:22");
  EXPECT_EQ(joinHostPort("h", 2222), "h:2222");
  for (std::string_view s : {"a b", "a\tb", "a%b", "a\x7f", "a\xc2\x85", "a\xe3\x80\x80"}) {
    EXPECT_TRUE(hasBadChar(s)) << s;
  }
  EXPECT_FALSE(hasBadChar("héllo.example"));
}

}  // namespace
}  // namespace keplo::dbx::sshdial
