#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "base/testing.h"
#include "core/contract/api.h"
#include "core/contract/dispatch.h"
#include "core/contract/errors.h"
#include "core/contract/event.h"
#include "core/contract/ts.h"
#include "json/codec.h"
#include "json/scan.h"

namespace keplo::contract {
namespace {

// ---- Payload rules

TEST(Records, SessionViewKeysInOrder) {
  SessionView v;
  v.id = "claude:1";
  std::string got = json::ToJson(v, kPageJson);
  EXPECT_EQ(got,
            R"({"id":"claude:1","agent":"","origin":"","tileId":null,"fenrowId":"","archived":false,"projectId":null,)"
            R"("title":null,"status":"","badge":{"kind":"","reason":null,"pendingKind":null},"limited":false,)"
            R"("limitedReason":null,"exitCode":null,"closedByUser":false,"statusSource":"","since":"",)"
            R"("lastEventAt":null,"usage":{"kind":"","input":0,"output":0,"cacheRead":0,"cacheWrite":0,)"
            R"("costUsdMicros":null},"live":null,"seen":false,"subagents":[],"workflows":[],"backgroundTasks":[],)"
            R"("forkedFrom":null,"controls":{"model":"","effort":"","ultracode":false,"remoteControl":false,)"
            R"("permissionMode":"","source":"","at":null},"phase":"","pending":null,"hasPlan":false,)"
            R"("firstRun":false,"titleOverride":null,"context":null,"worktree":null,"outcome":null,"sleptAt":null,)"
            R"("keepAwake":false,"launchedBy":null,"account":"","remote":null})");
}

TEST(Records, ListsMapsOptionalsAndEmbedding) {
  Layout l;
  EXPECT_EQ(json::ToJson(l), R"({"version":0,"dock":null,"overflow":false,"minimized":null,"windowOverflow":null})");
  l.minimized.push_back("w1");
  l.minimized.clear();  // emptied: []
  l.windowOverflow.mutable_items().emplace("b", true);
  l.windowOverflow.mutable_items().emplace("a", false);  // keys sorted
  EXPECT_EQ(json::ToJson(l),
            R"({"version":0,"dock":null,"overflow":false,"minimized":[],"windowOverflow":{"a":false,"b":true}})");
  AgentUsage u;
  u.kind = "exact";
  u.input = 3;
  u.agent = "codex";
  EXPECT_EQ(json::ToJson(u),
            R"({"kind":"exact","input":3,"output":0,"cacheRead":0,"cacheWrite":0,"costUsdMicros":null,"agent":"codex"})");
}

TEST(Records, DockRoundTripsAndInvalidUtf8IsReplaced) {
  std::string in = R"({"version": 2, "dock": {"z": [1, 2.50, {"b": null}], "a": "x"}, "minimized": ["w"]})";
  Result<Layout> l = json::FromJson<Layout>(in);
  ASSERT_OK(l);
  // The page's document comes back as it came: key order, number texts and
  // all (white space between its tokens included; the page sends it compact).
  EXPECT_EQ(l->dock.text(), R"({"z": [1, 2.50, {"b": null}], "a": "x"})");
  Result<Layout> again = json::FromJson<Layout>(json::ToJson(*l));
  ASSERT_OK(again);
  EXPECT_EQ(again->dock, l->dock);
  EXPECT_EQ(*json::Compact(json::ToJson(*l)), R"({"version":2,"dock":{"z":[1,2.50,{"b":null}],"a":"x"},"overflow":false,)"
                                              R"("minimized":["w"],"windowOverflow":null})");
  SessionRemoved bad{.id = std::string("a\xff") + "b"};
  EXPECT_EQ(json::ToJson(bad, kPageJson), "{\"id\":\"a\\ufffdb\",\"replacedBy\":null}");
  EXPECT_EQ(Payload::Of(bad).Json(), "{\"id\":\"a\\ufffdb\",\"replacedBy\":null}");
}

TEST(Records, Reading) {
  struct Case {
    std::string name, in;
    bool ok;
  } cases[] = {
      {"exact key", R"({"sessionId":"s"})", true},
      {"case-folded key", R"({"SessionID":"s"})", true},
      {"unknown key", R"({"sessionId":"s","nope":1})", true},
      {"text into an integer", R"({"sessionId":"s","truncated":"1"})", false},
  };
  for (const Case& c : cases) {
    Result<SessionDiff> d = json::FromJson<SessionDiff>(c.in);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    if (d) {
      EXPECT_EQ(d->sessionId, "s") << c.name;
    }
  }
  for (const char* in : {R"({"order":"12"})", R"({"order":1.5})", R"({"order":1e3})"}) {
    Result<TemplateCatalog> t = json::FromJson<TemplateCatalog>(in);
    ASSERT_FALSE(t) << in;
    EXPECT_NE(t.error().message().find("TemplateCatalog.order"), std::string::npos) << t.error().message();
  }
  // null: a required field stays zero, an optional one becomes absent.
  Result<TemplateCatalog> t = json::FromJson<TemplateCatalog>(R"({"order":null,"featured":null})");
  ASSERT_OK(t);
  EXPECT_EQ(t->order, 0);
  EXPECT_FALSE(t->featured);
}

TEST(SyncSwitches, LenientReading) {
  struct Case {
    std::string in;
    bool ok;
    SyncSwitches want;
  } cases[] = {
      {"true", true, {}},
      {"false", true, {}},
      {"null", true, {}},
      {R"({"settings":true})", true, {.settings = true}},
      {R"({"fenrow":true,"rules":true,"history":true})", true, {.fenrow = true, .rules = true, .history = true}},
      {R"("x")", false, {}},
      {"1", false, {}},
  };
  for (const Case& c : cases) {
    SyncSwitches s{.settings = true, .fenrow = true, .rules = true, .history = true};
    Error err = json::FromJsonInto(c.in, s);
    EXPECT_EQ(err.ok(), c.ok) << c.in << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(json::ToJson(s), json::ToJson(c.want)) << c.in;
    }
  }
  EXPECT_EQ(json::ToJson(SyncSwitches{}), R"({"settings":false,"fenrow":false,"rules":false,"history":false})");
}

TEST(TemplateCatalog, IsZero) {
  TemplateCatalog c;
  EXPECT_TRUE(c.IsZero());
  c.tags = json::List<std::string>::Empty();  // an empty list counts as none
  c.showcase = json::List<TemplateShowcase>::Empty();
  EXPECT_TRUE(c.IsZero());
  struct Case {
    std::string name;
    std::function<void(TemplateCatalog&)> set;
  } cases[] = {
      {"text", [](TemplateCatalog& x) { x.engine = "Godot"; }},
      {"list", [](TemplateCatalog& x) { x.tags.push_back("2d"); }},
      {"number", [](TemplateCatalog& x) { x.guideMinutes = 5; }},
      {"featured", [](TemplateCatalog& x) { x.featured = TemplateFeatured{}; }},
      {"nested list", [](TemplateCatalog& x) { x.requiresWhen.push_back(TemplateRequiresWhen{}); }},
  };
  for (const Case& k : cases) {
    TemplateCatalog x;
    k.set(x);
    EXPECT_FALSE(x.IsZero()) << k.name;
  }
  // The keyword-named field keeps its key.
  TemplateCatalog r;
  r.requires_.push_back("node>=22");
  EXPECT_NE(json::ToJson(r).find(R"("requires":["node>=22"])"), std::string::npos);
}

// ---- The call surface

TEST(Methods, AllNamesOnceInOrder) {
  std::span<const Method> ms = Methods();
  EXPECT_EQ(ms.size(), 438u);
  std::set<std::string_view> owners;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(ms[i - 1].name, ms[i].name);
    }
    owners.insert(ms[i].owner);
    EXPECT_EQ(FindMethod(ms[i].name), &ms[i]);
    EXPECT_EQ(ms[i].serial, ms[i].name == "WriteTerminal" || ms[i].name == "ResizeTerminal") << ms[i].name;
  }
  for (const char* owner : {"8", "9", "10", "13", "14", "15", "16", "17", "20", "22", "23", "24", "25", "26", "27",
                            "31", "32", "33", "34", "38", "39", "40", "41", "42", "11.110", "11.125"}) {
    if (std::string_view(owner) == "11.125") continue;  // the Part of the surface owns no method itself
    EXPECT_TRUE(owners.contains(owner)) << owner;
  }
  EXPECT_EQ(FindMethod("NoSuchMethod"), nullptr);
  // A serial call's order key: its first argument when that is a text.
  const std::pair<std::string_view, std::string_view> keys[] = {
      {R"(["t1","aGk="])", "t1"}, {R"([ "t\u0032" , 80, 24])", "t2"}, {"[]", ""},
      {R"([5,"x"])", ""},        {"not json", ""},                      {"", ""},
  };
  for (const auto& [params, want] : keys) EXPECT_EQ(SerialKey(params), want) << params;
  const Method* w = FindMethod("WriteTerminal");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->arity, 2);
  EXPECT_EQ(w->params, "id,dataB64");
  EXPECT_EQ(FindMethod("SaveTemplate")->params, "template");
  EXPECT_EQ(FindMethod("AckUpdateNotes")->params, "");
}

// An Api with two methods of its own; the rest answer not_implemented.
class TwoMethods final : public UnimplementedApi {
 public:
  Result<void> ResizeTerminal(Text id, Int cols, Int rows) override {
    calls.push_back(id + " " + std::to_string(cols) + "x" + std::to_string(rows));
    if (cols <= 0) return Fail(Error::New("resize: bad size"));
    return {};
  }
  Result<Layout> GetLayout(Text fenrowId) override {
    if (fenrowId.empty()) return Fail(Coded(code::kNotFound, "fenrow \"\""));
    Layout l;
    l.version = 2;
    l.minimized = json::List<std::string>::Empty();
    return l;
  }
  std::vector<std::string> calls;
};

TEST(Dispatch, Calls) {
  TwoMethods api;
  Result<std::string> r = Call(api, "ResizeTerminal", R"(["t1", 80, 24])");
  ASSERT_OK(r);
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(api.calls, std::vector<std::string>{"t1 80x24"});
  r = Call(api, "GetLayout", R"(["f1"])");
  ASSERT_OK(r);
  EXPECT_EQ(*r, R"({"version":2,"dock":null,"overflow":false,"minimized":[],"windowOverflow":null})");
  // A method's error goes through the mapping; a coded one keeps its text.
  ErrorMap map = [](const Error& e) {
    if (Error coded = FindCoded(e)) return coded;
    return Coded(code::kInternal, e.message(), e);
  };
  r = Call(api, "ResizeTerminal", R"(["t1", 0, 24])", map);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "internal: resize: bad size");
  r = Call(api, "GetLayout", R"([""])");
  EXPECT_EQ(r.error().message(), "not_found: fenrow \"\"");
  // A method whose subsystem has not landed.
  r = Call(api, "StartSession", R"([{"agent":"claude"}])", map);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not_implemented: StartSession is not implemented");
  EXPECT_EQ(CodeOf(r.error()), "not_implemented");
  r = Call(api, "AckUpdateNotes", "");
  EXPECT_EQ(r.error().message(), "not_implemented: AckUpdateNotes is not implemented");
}

TEST(Dispatch, CallsThatCannotStart) {
  TwoMethods api;
  struct Case {
    std::string method, params, message;
    CallRefused::Kind kind;
    int position;
  } cases[] = {
      {"Nope", "[]", "unknown method \"Nope\"", CallRefused::kUnknownMethod, 0},
      {"ResizeTerminal", R"(["t1", 80])", "ResizeTerminal takes 3 arguments, got 2", CallRefused::kInvalidParams, 0},
      {"ResizeTerminal", R"(["t1", 80, 24, 1])", "ResizeTerminal takes 3 arguments, got 4",
       CallRefused::kInvalidParams, 0},
      {"ResizeTerminal", R"(["t1", "80", 24])",
       "ResizeTerminal argument 2: json: cannot unmarshal string into Go value of type int64",
       CallRefused::kInvalidParams, 2},
      {"ResizeTerminal", R"(["t1", 80, 2.5])",
       "ResizeTerminal argument 3: json: cannot unmarshal number 2.5 into Go value of type int64",
       CallRefused::kInvalidParams, 3},
      {"ResizeTerminal", R"({"id":"t1"})", "ResizeTerminal: the parameters are not a list",
       CallRefused::kInvalidParams, 0},
      {"ResizeTerminal", R"(["t1", 80)", "", CallRefused::kInvalidParams, 0},
      {"GetLayout", "", "GetLayout takes 1 argument, got 0", CallRefused::kInvalidParams, 0},
  };
  for (const Case& c : cases) {
    Result<std::string> r = Call(api, c.method, c.params, [](const Error&) { return Error::New("mapped"); });
    ASSERT_FALSE(r) << c.method << " " << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    const CallRefused* refused = As<CallRefused>(r.error());
    ASSERT_NE(refused, nullptr) << r.error().message();
    EXPECT_EQ(refused->kind, c.kind) << c.params;
    EXPECT_EQ(refused->position, c.position) << c.params;
  }
  EXPECT_TRUE(api.calls.empty());
}

TEST(Dispatch, NullMakesOptionalsAbsentAndRequiredZero) {
  class Opt final : public UnimplementedApi {
   public:
    Result<SessionView> ResumeSession(Text sessionId, Text fenrowId, OptText model, Json controls) override {
      got = sessionId + "|" + fenrowId + "|" + (model ? *model : "<absent>") + "|" + controls.text();
      return SessionView{};
    }
    std::string got;
  } api;
  ASSERT_OK(Call(api, "ResumeSession", R"([null, "f", null, {"a": 1}])"));
  EXPECT_EQ(api.got, "|f|<absent>|{\"a\": 1}");
}

TEST(TypeScript, ClientFromTheDeclarations) {
  std::string ts = TypeScriptClient();
  for (const char* want : {
           "export interface Transport {",
           "export interface SessionView {\n  id: string;\n  agent: string;\n  origin: string;\n  tileId: string | null;",
           "  subagents: SubagentView[] | null;",
           "export interface Layout {\n  version: number;\n  dock: unknown;",
           "  windowOverflow: Record<string, boolean> | null;",
           "    writeTerminal: (id: string, dataB64: string): Promise<void> =>\n"
           "      t.call(\"WriteTerminal\", [id, dataB64]) as Promise<void>,",
           "    getLayout: (fenrowId: string): Promise<Layout> =>",
           "    saveTemplate: (template: FenrowTemplate): Promise<FenrowTemplate> =>",
           "export const serialMethods: readonly MethodName[] = [\"ResizeTerminal\", \"WriteTerminal\"];",
           "  WriteTerminal: [0],",
           "  \"session:update\": SessionView;",
       }) {
    EXPECT_NE(ts.find(want), std::string::npos) << want;
  }
  // The committed copy is what the declarations give (the build checks it
  // too; this says which test to look at).
  Result<std::string> committed = ReadFileBounded(std::string(KEPLO_SOURCE_DIR) + "/frontend/src/generated/api.ts", 1 << 24);
  ASSERT_OK(committed);
  EXPECT_TRUE(*committed == ts) << "frontend/src/generated/api.ts is stale: build the target api_ts";
}

}  // namespace
}  // namespace keplo::contract
