#include "toolchain/check.h"

#include <gtest/gtest.h>

namespace keplo::toolchain {
namespace {

TEST(RequirementParse, Table) {
  struct Case {
    std::string text, str, label, err;
  };
  const std::string long81(81, 'a');
  const Case cases[] = {
      {"  node >= 20 | python>=3.11  ", "node>=20|python>=3.11", "Node.js 20 or Python 3.11", ""},
      {"account:github", "account:github", "Github account", ""},
      {"api-key:openai", "api-key:openai", "Openai API key", ""},
      {"postgres-docker", "postgres-docker", "Docker", ""},
      {"node>=20.1.2", "", "", R"(requirement "node>=20.1.2": "node>=20.1.2" is not an id, "id>=N" or "id>=N.M")"},
      {"node>=123456", "", "", R"(requirement "node>=123456": "node>=123456" is not an id, "id>=N" or "id>=N.M")"},
      {"Node", "", "", R"(requirement "Node": "Node" is not an id, "id>=N" or "id>=N.M")"},
      {"node>=", "", "", R"(requirement "node>=": "node>=" is not an id, "id>=N" or "id>=N.M")"},
      {"node>20", "", "", R"(requirement "node>20": "node>20" is not an id, "id>=N" or "id>=N.M")"},
      {"node|", "", "", R"(requirement "node|": "" is not an id, "id>=N" or "id>=N.M")"},
      {"node>=\t20", "", "", R"(requirement "node>=\t20": "node>=\t20" is not an id, "id>=N" or "id>=N.M")"},
      {"postgres", "", "", R"(requirement "postgres": unknown tool "postgres")"},
      {"node|node>=18", "", "", R"(requirement "node|node>=18" names "node" twice)"},
      {"node|go|rust|php|ruby", "", "", R"(requirement "node|go|rust|php|ruby" has 5 alternatives, at most 4)"},
      {"", "", "", "requirement must be 1 to 80 characters"},
      {long81, "", "", "requirement must be 1 to 80 characters"},
      {"api-key:openai|node", "", "", R"(requirement "api-key:openai|node": an account or API key has no alternatives)"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "", "",
       R"(requirement "abcdefghijklmnopqrstuvwxyz0123456789": unknown tool "abcdefghijklmnopqrstuvwxyz0123…")"},
  };
  for (const Case& c : cases) {
    Result<Requirement> r = ParseRequirement(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->String(), c.str);
      EXPECT_EQ(Label(*r), c.label);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

Report report(std::vector<Tool> tools, std::string os = "macos") {
  return Report{.Tools = std::move(tools), .CheckedAt = {}, .OS = std::move(os)};
}

TEST(RequirementCheck, Table) {
  struct Case {
    std::string name;
    Report r;
    std::string req, state, have;
  };
  const Case cases[] = {
      {"too old", report({{"node", true, "18.19.0"}}), "node>=20", "too-old", "18.19.0"},
      {"found without version", report({{"node", true, ""}}), "node>=20", "ok", ""},
      {"not found", report({{"node", false, ""}}), "node>=20", "missing", ""},
      {"second alternative ok", report({{"go", true, "1.21.5"}, {"rust", true, "1.75.0"}}), "go>=1.22|rust", "ok",
       "1.75.0"},
      {"only too old", report({{"go", true, "1.21.5"}}), "go>=1.22|rust", "too-old", "1.21.5"},
      {"newest too-old version kept", report({{"go", true, "1.20"}, {"rust", true, "1.70"}}), "go>=1.22|rust>=1.80",
       "too-old", "1.70"},
      {"at least with fewer parts", report({{"go", true, "1.22.0"}}), "go>=1.22", "ok", "1.22.0"},
      {"account", report({}), "account:github", "unchecked", ""},
      {"unparsable", report({}), " nope! ", "unchecked", ""},
  };
  for (const Case& c : cases) {
    CheckResult got = Check(c.r, c.req);
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Have, c.have) << c.name;
  }
  EXPECT_EQ(Check(report({}), " nope! ").Label, "nope!");
}

TEST(TemplateVerdict, Table) {
  const Report mac = report({{"node", true, "18.0.0"}, {"docker", false, ""}});
  struct Case {
    std::string name;
    std::vector<std::string> os, reqs;
    std::string state, label;
  };
  const Case cases[] = {
      {"macos and linux on macos", {"macos", "linux"}, {}, "ready", ""},
      {"windows and linux", {"windows", "linux"}, {}, "wrong-os", "Windows and Linux only"},
      {"all three", {"linux", "windows", "macos"}, {}, "ready", ""},
      {"missing outranks too-old", {}, {"node>=20", "docker"}, "missing", "Needs Node.js 20, Docker"},
      {"too old", {}, {"node>=20"}, "too-old", "Needs Node.js 20"},
      {"unparsable only", {}, {"???"}, "ready", ""},
  };
  for (const Case& c : cases) {
    Verdict v = Template(mac, c.os, c.reqs);
    EXPECT_EQ(v.State, c.state) << c.name;
    EXPECT_EQ(v.Label, c.label) << c.name;
  }
  EXPECT_EQ(OSLabel({"macos"}), "macOS only");
  EXPECT_EQ(OSLabel({"beos"}), "");
  EXPECT_TRUE(OSAllowed({}, "linux"));
}

}  // namespace
}  // namespace keplo::toolchain
