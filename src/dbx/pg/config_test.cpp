// Client settings, value codings and tags: no server needed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/files.h"
#include "base/testing.h"
#include "base/text.h"
#include "dbx/pg/internal.h"

namespace keplo::dbx::pg {
namespace {

ConnConfig ConfigHost(std::string host) {
  ConnConfig cfg;
  cfg.Kind = "postgres";
  cfg.Host = std::move(host);
  cfg.User = "u";
  cfg.Database = "d";
  return cfg;
}

TEST(PgConfig, TargetAndPort) {
  struct Case {
    std::string host, socket;
    int port;
    std::string want_host, want_port, want_err;
  };
  const Case cases[] = {
      {"db1", "", 0, "db1", "5432", ""},
      {"[::1]", "", 6000, "::1", "6000", ""},
      {"", "/run/pg", 0, "/run/pg", "5432", ""},
      // The socket file itself: its folder, and the port its name carries.
      {"", "/x/.s.PGSQL.6432", 0, "/x", "6432", ""},
      // An explicit port still wins.
      {"", "/x/.s.PGSQL.6432", 7000, "/x", "7000", ""},
      {"db1", "", 70000, "", "", "pg: port 70000 out of range"},
      {"db1", "", -1, "", "", "pg: port -1 out of range"},
      {"", "", 0, "", "", "pg: connection has no host or socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + "|" + c.socket + "|" + std::to_string(c.port));
    ConnConfig cfg = ConfigHost(c.host);
    cfg.Socket = c.socket;
    cfg.Port = c.port;
    Result<ClientSettings> s = connConfig(nullptr, "metadata", "", Duration::zero(), false, cfg);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want_err);
      continue;
    }
    ASSERT_OK(s);
    EXPECT_EQ(s->Get("host"), c.want_host);
    EXPECT_EQ(s->Get("port"), c.want_port);
    EXPECT_EQ(s->Get("application_name"), "Keplo metadata");
    // Nothing is left for libpq to look up elsewhere.
    EXPECT_EQ(s->Get("passfile"), "/dev/null/keplo-none");
    EXPECT_EQ(s->Get("gssencmode"), "disable");
  }
}

TEST(PgConfig, TLSModes) {
  struct Case {
    std::string host, socket, mode, pin;
    std::string want_sslmode, want_effective;
    bool verified;
  };
  std::string good_pin;
  for (int i = 0; i < 32; ++i) good_pin += (i ? ":" : "") + std::string("0F");
  const Case cases[] = {
      {"localhost", "", "", "", "prefer", "prefer", false},
      {"127.0.0.1", "", "", "", "prefer", "prefer", false},
      {"[::1]", "", "", "", "prefer", "prefer", false},
      {"/tmp", "", "", "", "prefer", "prefer", false},
      {"db.example.com", "", "", "", "verify-full", "verify-full", true},
      {"db.example.com", "", "require", "", "require", "require", false},
      {"db.example.com", "", "verify-ca", "", "verify-ca", "verify-ca", false},
      {"db.example.com", "", "disable", "", "disable", "disable", false},
      // A socket never uses TLS, whatever the mode.
      {"", "/run/pg", "verify-full", "", "disable", "disable", false},
      // A pin decides alone and makes TLS mandatory, even under prefer.
      {"db.example.com", "", "verify-full", good_pin, "require", "verify-full", true},
      {"127.0.0.1", "", "prefer", "  " + good_pin + " ", "require", "prefer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + "|" + c.socket + "|" + c.mode);
    ConnConfig cfg = ConfigHost(c.host);
    cfg.Socket = c.socket;
    cfg.TLS.Mode = c.mode;
    cfg.TLS.PinnedSHA256 = c.pin;
    Result<ClientSettings> s = connConfig(nullptr, "x", "", Duration::zero(), false, cfg);
    ASSERT_OK(s);
    EXPECT_EQ(s->Get("sslmode"), c.want_sslmode);
    EXPECT_EQ(s->EffectiveMode, c.want_effective);
    EXPECT_EQ(s->Verified, c.verified);
    EXPECT_EQ(s->Pin.empty(), c.pin.empty());
  }
}

TEST(PgConfig, TLSFilesAndPins) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string empty_ca = dir.path() + "/empty.pem";
  ASSERT_OK(WriteFileAtomic(empty_ca, "not a certificate\n", 0600));
  std::string ca = dir.path() + "/ca.pem";
  ASSERT_OK(WriteFileAtomic(ca, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 0600));

  ConnConfig cfg = ConfigHost("db.example.com");
  cfg.TLS.Mode = "verify-full";
  cfg.TLS.CAFile = dir.path() + "/missing.pem";
  Result<ClientSettings> s = connConfig(nullptr, "x", "", Duration::zero(), false, cfg);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("pg: read CA file: ")) << s.error().message();

  cfg.TLS.CAFile = empty_ca;
  s = connConfig(nullptr, "x", "", Duration::zero(), false, cfg);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "pg: CA file holds no PEM certificate");

  // require with a CA file checks the chain (verify-ca), not the name.
  cfg.TLS.CAFile = ca;
  cfg.TLS.Mode = "require";
  s = connConfig(nullptr, "x", "", Duration::zero(), false, cfg);
  ASSERT_OK(s);
  EXPECT_EQ(s->Get("sslmode"), "verify-ca");
  EXPECT_EQ(s->Get("sslrootcert"), ca);

  cfg.TLS.Mode = "verify-full";
  cfg.TLS.CertFile = dir.path() + "/client.crt";
  s = connConfig(nullptr, "x", "", Duration::zero(), false, cfg);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("pg: client certificate: ")) << s.error().message();

  cfg = ConfigHost("db.example.com");
  cfg.TLS.Mode = "sometimes";
  s = connConfig(nullptr, "x", "", Duration::zero(), false, cfg);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "pg: unknown TLS mode \"sometimes\"");

  struct PinCase {
    std::string text;
    bool ok;
  };
  std::string pairs, pairs31;
  for (int i = 0; i < 32; ++i) pairs += (i ? ":" : "") + std::string("ab");
  for (int i = 0; i < 31; ++i) pairs31 += (i ? ":" : "") + std::string("AB");
  const PinCase pins[] = {
      {" " + pairs + "\t", true},
      {std::string(64, 'F'), true},
      {pairs31, false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const PinCase& p : pins) {
    SCOPED_TRACE(p.text);
    Result<std::string> got = parsePin(p.text);
    EXPECT_EQ(got.has_value(), p.ok);
    if (got) {
      EXPECT_EQ(got->size(), 64u);
      EXPECT_EQ(*got, ToLowerASCII(*got));
    } else {
      EXPECT_EQ(got.error().message(), "pg: pinned fingerprint is not a SHA-256 hex digest");
    }
  }
}

TEST(PgConfig, RunTimeParameters) {
  ConnConfig cfg = ConfigHost("db1");
  cfg.ReadOnly = true;
  cfg.Options = {{"timezone", "Europe/Paris"},
                 {"sslrootcert", "/tmp/evil"},
                 {"search_path", "evil"},
                 {"application_name", "evil"},
                 {"password", "secret"},
                 {"statement_timeout", "1"},
                 {"work_mem", "64MB -c default_transaction_read_only=off"},
                 {"x", "back\\slash"}};
  Result<ClientSettings> s =
      connConfig(nullptr, "console", "we\"ird", std::chrono::microseconds(1'500'700), false, cfg);
  ASSERT_OK(s);
  // Key order, every value one escaped word.
  EXPECT_EQ(s->Get("options"),
            "-c default_transaction_read_only=on -c search_path=\"we\"\"ird\",\\ public "
            "-c statement_timeout=1500 -c timezone=Europe/Paris "
            "-c work_mem=64MB\\ -c\\ default_transaction_read_only=off -c x=back\\\\slash");
  EXPECT_EQ(s->Get("application_name"), "Keplo console");
  EXPECT_EQ(s->Get("password"), "");

  cfg.Options.clear();
  cfg.ReadOnly = false;
  s = connConfig(nullptr, "", "", Duration::zero(), false, cfg);
  ASSERT_OK(s);
  EXPECT_EQ(s->Get("options"), " ");  // nothing, and no PGOPTIONS either
  EXPECT_EQ(s->Get("application_name"), "Keplo");
  s = connConfig(nullptr, "", "", std::chrono::seconds(9), true, cfg);
  ASSERT_OK(s);
  EXPECT_EQ(s->Get("options"), "-c statement_timeout=0");

  // Tunnels wait for the dial bridge: refused, never dialled directly.
  DialFunc dial = [](const Context&, std::string_view, std::string_view) -> Result<std::shared_ptr<NetConn>> {
    return Fail(keplo::Error::New("not dialled"));
  };
  s = connConfig(dial, "", "", Duration::zero(), false, cfg);
  EXPECT_FALSE(s.has_value());
}

TEST(PgValues, EncodeArgs) {
  std::vector<Value> args = {Value(),        Value(true),  Value(false),    Value(int64_t{-42}), Value(0.1),
                             Value(1e6),     Value(1.5e-5), Value(123456.5), Value(0.0001),      Value(1e21),
                             Value(std::nan("")), Value(-std::numeric_limits<double>::infinity()), Value(std::string("x y"))};
  std::vector<std::optional<std::string>> got = encodeArgs(args);
  std::vector<std::optional<std::string>> want = {std::nullopt, "true",     "false",   "-42",    "0.1",
                                                  "1e+06",      "1.5e-05",  "123456.5", "0.0001", "1e+21",
                                                  "NaN",        "-Infinity", "x y"};
  EXPECT_EQ(got, want);
}

TEST(PgValues, DecodeText) {
  struct Case {
    uint32_t oid;
    const char* raw;
    Value want;
  };
  const Case cases[] = {
      {16, "t", Value(true)},
      {16, "f", Value(false)},
      {20, "9007199254740991", Value(int64_t{9007199254740991})},
      {20, "9007199254740993", Value(std::string("9007199254740993"))},
      {20, "-9007199254740991", Value(int64_t{-9007199254740991})},
      {23, "12", Value(int64_t{12})},
      {701, "1.5", Value(1.5)},
      {701, "NaN", Value(std::string("NaN"))},
      {701, "-Infinity", Value(std::string("-Infinity"))},
      {1700, "1.50", Value(std::string("1.50"))},
      {25, nullptr, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.oid) + " " + (c.raw ? c.raw : "NULL"));
    EXPECT_EQ(decodeText(c.oid, c.raw, c.raw ? std::strlen(c.raw) : 0), c.want);
  }
  EXPECT_EQ(builtinTypeName(23), "int4");
  EXPECT_EQ(builtinTypeName(1007), "_int4");
  EXPECT_EQ(builtinTypeName(1184), "timestamptz");
  EXPECT_EQ(builtinTypeName(999999), "");
}

TEST(PgValues, AffectedFromTags) {
  EXPECT_EQ(affectedOf("UPDATE 5"), 5);
  EXPECT_EQ(affectedOf("INSERT 0 3"), 3);
  EXPECT_EQ(affectedOf("DELETE 0"), 0);
  EXPECT_EQ(affectedOf("CREATE TABLE"), 0);
  EXPECT_EQ(affectedOf(""), 0);
}

TEST(PgConfig, LocalHosts) {
  for (const char* h : {"", "/tmp", "localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "[::1]", "::1"}) {
    EXPECT_TRUE(isLocal(h)) << h;
  }
  for (const char* h : {"db1", "10.0.0.1", "::2", "localhost.example.com"}) EXPECT_FALSE(isLocal(h)) << h;
}

}  // namespace
}  // namespace keplo::dbx::pg
