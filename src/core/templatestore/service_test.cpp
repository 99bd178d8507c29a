// The template store and gallery over a real store and data folder; the
// hub's other services are stand-ins recorded by the test.
#include "core/templatestore/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "agents/capabilities.h"
#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/format.h"
#include "base/testing.h"
#include "base/text.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core::templatestore {
namespace {

namespace tpl = keplo::templates;

class StoreModes : public agents::testing::FakeAdapter, public agents::Controller {
 public:
  StoreModes(std::string id, std::vector<std::string> modes) : FakeAdapter(std::move(id)), modes_(std::move(modes)) {}
  agents::ControlFacts Controls() const override { return {.Modes = modes_}; }

 private:
  std::vector<std::string> modes_;
};

tpl::Featured featuredOf(std::string id, std::string name, std::string category) {
  tpl::Featured f;
  f.id = std::move(id);
  f.body.name = std::move(name);
  f.body.catalog.category = std::move(category);
  tpl::Normalize(f.body);
  return f;
}

std::string text(const Error& e) { return e ? e.message() : std::string("<ok>"); }
template <class T>
std::string text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

class TemplateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(s);
    st_ = std::move(*s);
    adapters_["claude"] = std::make_shared<StoreModes>("claude", std::vector<std::string>{"default", "acceptEdits", "plan"});
    adapters_["codex"] = std::make_shared<StoreModes>("codex", std::vector<std::string>{"default", "auto"});
    adapters_["copilot"] = std::make_shared<agents::testing::FakeAdapter>("copilot");
    agents_ = std::make_unique<templateagents::Service>(templateagents::Neighbours{
        .env = [] { return std::vector<std::string>{}; },
        .adapter = [this](std::string_view a) -> agents::AdapterPtr {
          auto it = adapters_.find(std::string(a));
          return it == adapters_.end() ? nullptr : it->second;
        }});
    svc_ = std::make_unique<Service>(neighbours());
  }
  Neighbours neighbours() {
    Neighbours n;
    n.root = dir_.Join("data");
    n.st = st_.get();
    n.log = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    n.env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent"}; };
    n.agents = agents_.get();
    n.adapter = [this](std::string_view a) -> Result<agents::AdapterPtr> {
      auto it = adapters_.find(std::string(a));
      if (it == adapters_.end()) return Fail(apiError("invalid_argument", Sprintf("unknown agent %q", a)));
      return it->second;
    };
    n.loadFeatured = [this]() -> Result<std::vector<tpl::Featured>> {
      ++loads_;
      if (brokenFeatured_) return Fail(Errorf("broken set"));
      return std::vector<tpl::Featured>{featuredOf("featured:b", "Bee", "web"), featuredOf("featured:a", "Ay", "api")};
    };
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int countLines(std::string_view prefix) {
    int n = 0;
    for (const std::string& l : Lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  contract::FenrowTemplate draft(std::string name) {
    contract::FenrowTemplate t;
    t.name = std::move(name);
    return t;
  }

  ScopedTempDir dir_{"keplo-tstore-"};
  Context ctx_;
  std::unique_ptr<store::Store> st_;
  std::map<std::string, agents::AdapterPtr> adapters_;
  std::unique_ptr<templateagents::Service> agents_;
  std::unique_ptr<Service> svc_;
  std::atomic<int> loads_{0};
  bool brokenFeatured_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TemplateStoreTest, SaveListGetDelete) {
  auto a = svc_->SaveTemplate(ctx_, draft("Mine"));
  ASSERT_OK(a);
  auto b = svc_->SaveTemplate(ctx_, draft("Mine"));
  ASSERT_OK(b);
  EXPECT_NE(a->id, b->id);
  EXPECT_TRUE(storedID(a->id));
  EXPECT_EQ(a->scope, "user");
  EXPECT_EQ(a->source, "user");
  EXPECT_FALSE(a->usedAt.has_value());
  ASSERT_TRUE(a->createdAt.has_value());
  EXPECT_EQ(a->createdAt->size(), 24u);  // 2006-01-02T15:04:05.000Z
  EXPECT_EQ(a->createdAt->back(), 'Z');
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("data/templates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto list = svc_->ListTemplates(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, "featured:b");  // featured order first
  EXPECT_EQ((*list)[0].sourceTemplateId, "featured:b");
  EXPECT_EQ((*list)[0].scope, "");
  EXPECT_EQ((*list)[2].source, "user");

  // A file without a row is never listed.
  ASSERT_OK(WriteFileAtomic(dir_.Join("data/templates/00000000-0000-4000-8000-000000000000.json"),
                            *tpl::Marshal(bodyOf(draft("Stray"))), 0600));
  EXPECT_EQ(svc_->ListTemplates(ctx_)->size(), 4u);

  // A row whose file went: left out with one line; Get says so; Delete
  // still removes the row.
  ASSERT_EQ(::unlink(dir_.Join("data/templates/" + a->id + ".json").c_str()), 0);
  EXPECT_EQ(svc_->ListTemplates(ctx_)->size(), 3u);
  EXPECT_EQ(countLines("core: template " + a->id + ": "), 1);
  EXPECT_EQ(text(svc_->GetTemplate(ctx_, a->id)), "not_found: template \"" + a->id + "\" has no file");
  EXPECT_EQ(text(svc_->DeleteTemplate(ctx_, a->id)), "<ok>");
  EXPECT_FALSE(st_->Templates.Get(ctx_, a->id).has_value());

  // A broken file: internal, and left out of the list.
  ASSERT_OK(WriteFileAtomic(dir_.Join("data/templates/" + b->id + ".json"), "{", 0600));
  EXPECT_TRUE(text(svc_->GetTemplate(ctx_, b->id)).starts_with("internal: template " + b->id + ": invalid template"));
  EXPECT_EQ(svc_->ListTemplates(ctx_)->size(), 2u);
  // The featured set was loaded once for all of these.
  EXPECT_EQ(loads_.load(), 1);
}

TEST_F(TemplateStoreTest, SaveRefusals) {
  auto saved = svc_->SaveTemplate(ctx_, draft("Mine"));
  ASSERT_OK(saved);
  struct Case {
    std::string id, source, scope, want;
  } cases[] = {
      {"featured:a", "", "", "conflict: featured templates are read-only; duplicate one to edit it"},
      {"", "featured", "", "conflict: featured templates are read-only; duplicate one to edit it"},
      {"", "team", "", "invalid_argument: template source \"team\""},
      {"", "other", "", "invalid_argument: template source \"other\""},
      {"", "user", "all", "invalid_argument: template scope \"all\""},
      {"not-an-id", "user", "", "not_found: template \"not-an-id\""},
      {"11111111-1111-4111-8111-111111111111", "user", "", "not_found: store: not found"},
      {saved->id, "team", "", "conflict: a team template stays a team template; duplicate it to make your own"},
  };
  for (const Case& c : cases) {
    contract::FenrowTemplate t = draft("X");
    t.id = c.id;
    t.source = c.source;
    t.scope = c.scope;
    EXPECT_EQ(text(svc_->SaveTemplate(ctx_, t)), c.want) << c.id << " " << c.source;
  }
  EXPECT_FALSE(Stat(dir_.Join("data/templates/11111111-1111-4111-8111-111111111111.json")).has_value());
  // A body the format refuses.
  contract::FenrowTemplate bad = draft("X");
  bad.color = "pink";
  EXPECT_TRUE(text(svc_->SaveTemplate(ctx_, bad)).starts_with("invalid_argument: invalid template: "));
}

TEST_F(TemplateStoreTest, SaveStripsCatalogMarksAndKeepsScope) {
  contract::FenrowTemplate t = draft("Mine");
  t.catalog.category = "web";
  t.catalog.showcase.push_back(contract::TemplateShowcase{"image", "https://example.com/a.png", ""});
  t.catalog.featured = contract::TemplateFeatured{"new", 1};
  t.i18n["cs"] = *contract::RawJson::Make(R"({"name":"Moje"})");
  t.sourceTemplateId = "featured:a";
  auto s = svc_->SaveTemplate(ctx_, t);
  ASSERT_OK(s);
  EXPECT_FALSE(s->catalog.featured.has_value());
  EXPECT_TRUE(s->catalog.showcase.empty());
  EXPECT_TRUE(s->i18n.empty());
  EXPECT_EQ(s->sourceTemplateId, "");
  auto file = ReadFile(dir_.Join("data/templates/" + s->id + ".json"));
  ASSERT_OK(file);
  EXPECT_EQ(file->find("showcase\": ["), file->find("showcase\": []"));
  EXPECT_EQ(file->find("i18n"), std::string::npos);

  ASSERT_OK(svc_->SetTemplateScope(ctx_, s->id, "team"));
  ASSERT_OK(svc_->SetTemplateScope(ctx_, s->id, "team"));  // twice is fine
  contract::FenrowTemplate again = *s;
  again.scope = "";
  auto s2 = svc_->SaveTemplate(ctx_, again);
  ASSERT_OK(s2);
  EXPECT_EQ(s2->scope, "team");
}

TEST_F(TemplateStoreTest, GetAndDeleteOfOddIds) {
  for (std::string id : {"featured:", "featured", "featured:zzz", "../../etc/passwd"}) {
    EXPECT_EQ(text(svc_->GetTemplate(ctx_, id)), "not_found: template " + Quote(id));
  }
  EXPECT_EQ(text(svc_->DeleteTemplate(ctx_, "featured:a")), "conflict: featured templates cannot be deleted");
  EXPECT_EQ(text(svc_->DeleteTemplate(ctx_, "../x")), "not_found: template \"../x\"");
  // A featured template's usage row shows in its view.
  ASSERT_OK(st_->Templates.Touch(ctx_, "featured:a", "Ay", "featured"));
  auto f = svc_->GetTemplate(ctx_, "featured:a");
  ASSERT_OK(f);
  EXPECT_TRUE(f->usedAt.has_value());
  EXPECT_FALSE(f->createdAt.has_value());
}

TEST_F(TemplateStoreTest, DeleteCascades) {
  auto s = svc_->SaveTemplate(ctx_, draft("Mine"));
  ASSERT_OK(s);
  ASSERT_OK(st_->TeamTemplates.Put(ctx_, store::TeamTemplateMeta{.TemplateID = s->id, .TeamID = "t", .AuthorName = "Ann"}));
  auto shared = svc_->GetTemplate(ctx_, s->id);
  ASSERT_OK(shared);
  EXPECT_TRUE(shared->teamShared);
  EXPECT_EQ(shared->teamAuthor, "Ann");
  ASSERT_OK(svc_->DeleteTemplate(ctx_, s->id));
  EXPECT_FALSE(st_->TeamTemplates.Get(ctx_, s->id).has_value());
  EXPECT_FALSE(Stat(dir_.Join("data/templates/" + s->id + ".json")).has_value());
  EXPECT_TRUE(Lines().back() == "core: template " + s->id + " deleted");
}

TEST_F(TemplateStoreTest, BrokenFeaturedSetLeavesStoredTemplates) {
  brokenFeatured_ = true;
  ASSERT_OK(svc_->SaveTemplate(ctx_, draft("Mine")));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([this] { (void)svc_->ListTemplates(ctx_); });
  for (auto& t : callers) t.join();
  auto list = svc_->ListTemplates(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(loads_.load(), 1);
  EXPECT_EQ(countLines("core: featured templates: broken set"), 1);
}

TEST_F(TemplateStoreTest, SummariesAndCategories) {
  contract::FenrowTemplate t = draft("Mine");
  t.catalog.category = "web";
  for (std::string a : {"claude", "codex", "claude", ""}) {
    contract::TemplateSession s;
    s.agent = a;
    t.sessions.push_back(s);
  }
  auto saved = svc_->SaveTemplate(ctx_, t);
  ASSERT_OK(saved);
  contract::FenrowTemplate team = draft("Shared");
  auto teamSaved = svc_->SaveTemplate(ctx_, team);
  ASSERT_OK(svc_->SetTemplateScope(ctx_, teamSaved->id, "team"));

  auto sums = svc_->ListTemplateSummaries(ctx_);
  ASSERT_OK(sums);
  ASSERT_EQ(sums->size(), 4u);
  const contract::TemplateSummary& mine = (*sums)[2];
  EXPECT_EQ(mine.name, "Mine");
  EXPECT_EQ(std::vector<std::string>(mine.agents.begin(), mine.agents.end()),
            (std::vector<std::string>{"claude", "codex"}));

  auto cats = svc_->ListTemplateCategories(ctx_);
  ASSERT_OK(cats);
  ASSERT_EQ(cats->size(), tpl::Categories().size() + 2);
  auto count = [&](std::string_view id) {
    for (const auto& c : *cats) {
      if (c.id == id) return c.count;
    }
    return int64_t{-1};
  };
  EXPECT_EQ(count("web"), 2);  // featured:b and Mine
  EXPECT_EQ(count("api"), 1);
  EXPECT_EQ(count("mine"), 1);
  EXPECT_EQ(count("team"), 1);
  EXPECT_EQ(cats->back().label, "Team templates");
}

TEST_F(TemplateStoreTest, ScopeRefusals) {
  ASSERT_OK(st_->Templates.Put(ctx_, "22222222-2222-4222-8222-222222222222", "T", "team", "team"));
  EXPECT_EQ(text(svc_->SetTemplateScope(ctx_, "featured:a", "user")), "conflict: featured templates are not moved");
  EXPECT_EQ(text(svc_->SetTemplateScope(ctx_, "22222222-2222-4222-8222-222222222222", "x")),
            "invalid_argument: template scope \"x\"");
  EXPECT_EQ(text(svc_->SetTemplateScope(ctx_, "22222222-2222-4222-8222-222222222222", "user")),
            "conflict: a team template stays in Team templates; duplicate it to My templates instead");
  EXPECT_EQ(st_->Templates.Get(ctx_, "22222222-2222-4222-8222-222222222222")->Scope, "team");
  EXPECT_OK(svc_->SetTemplateScope(ctx_, "22222222-2222-4222-8222-222222222222", "team"));
}

TEST_F(TemplateStoreTest, RenderPreview) {
  contract::FenrowTemplate t = draft("R");
  t.instructions = "Plain";
  t.brief = "Work on {{project}}.";
  contract::TemplateSession s;
  s.agent = "claude";
  s.prompt = "Hello";
  t.sessions.push_back(s);
  auto saved = svc_->SaveTemplate(ctx_, t);
  ASSERT_OK(saved);
  auto r = svc_->RenderTemplate(ctx_, saved->id, {}, "  Demo  ", "");
  ASSERT_OK(r);
  EXPECT_NE(r->instructions.find("Plain"), std::string::npos);
  EXPECT_EQ(r->brief, "Work on Demo.");
  EXPECT_EQ(r->prompt, "Hello");
  EXPECT_EQ(text(svc_->RenderTemplate(ctx_, saved->id, {}, "", "vim")), "invalid_argument: agent \"vim\"");
  auto none = svc_->RenderTemplate(ctx_, "featured:a", {}, "", "");
  ASSERT_OK(none);
  EXPECT_EQ(none->prompt, "");
}

TEST_F(TemplateStoreTest, TicketAnswers) {
  Neighbours n = neighbours();
  n.ticketText = [](const Context&, std::string_view ref) -> std::optional<std::string> {
    if (ref == "KP-1") return std::string("KP-1: Fix it");
    return std::nullopt;
  };
  Service svc(n);
  tpl::Body b;
  tpl::TemplateQuestion q;
  q.id = "t";
  q.kind = "ticket";
  b.guide.push_back(q);
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"  KP-9  "}, {"KP-9"}},          // unresolved: the trimmed reference
      {{"KP-1"}, {"KP-1: Fix it"}},      // resolved
      {{"KP-1: Fix it"}, {"KP-1: Fix it"}},
      {{"  ", "x"}, {"  ", "x"}},        // blank first value: left alone
  };
  for (const Case& c : cases) {
    tpl::Answers in{{"t", c.in}};
    tpl::Answers before = in;
    tpl::Answers out = svc.resolveTicketAnswers(ctx_, in, b);
    EXPECT_EQ(out["t"], c.want);
    EXPECT_EQ(in, before);  // the caller's map is not changed
  }
}

TEST(TemplateNewProject, NamesAndParents) {
  ScopedTempDir dir("keplo-tnew-");
  ASSERT_OK(WriteFileAtomic(dir.Join("file"), "x", 0644));
  const std::string nameErr =
      "invalid_argument: the project folder name must be 1-80 letters, digits, spaces, dots, dashes or underscores, "
      "starting with a letter or digit";
  struct Case {
    std::string parent, name, want;
  } cases[] = {
      {dir.path(), "app", "<ok>"},
      {dir.path(), std::string(80, 'a'), "<ok>"},
      {dir.path(), std::string(81, 'a'), nameErr},
      {dir.path(), ".app", nameErr},
      {dir.path(), " app", nameErr},
      {dir.path(), "-app", nameErr},
      {dir.path(), "_app", nameErr},
      {dir.path(), "app.", nameErr},
      {dir.path(), "app ", nameErr},
      {dir.path(), "a/b", nameErr},
      {"relative", "app", "invalid_argument: the parent folder must be an absolute path"},
      {dir.Join("missing"), "app", "invalid_argument: the parent folder missing does not exist"},
      {dir.Join("file"), "app", "invalid_argument: the parent folder file does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(checkNewProject(c.parent, c.name)), c.want) << c.name;
}

TEST_F(TemplateStoreTest, CreateProjectFolder) {
  ASSERT_OK(MkdirAll(dir_.Join("empty"), 0755));
  EXPECT_OK(svc_->createProjectFolder(ctx_, dir_.Join("empty"), false));
  ASSERT_OK(WriteFileAtomic(dir_.Join("afile"), "x", 0644));
  EXPECT_EQ(text(svc_->createProjectFolder(ctx_, dir_.Join("afile"), false)), "conflict: folder exists and is not empty");
  EXPECT_EQ(text(svc_->createProjectFolder(ctx_, dir_.path(), false)), "conflict: folder exists and is not empty");
  EXPECT_OK(svc_->createProjectFolder(ctx_, dir_.Join("new/deep"), false));
  EXPECT_EQ(countLines("core: template project folder created (git init false)"), 2);
  // git init that fails: unavailable, and the folder stays.
  Neighbours n = neighbours();
  n.env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_DIR=/dev/null/repo"}; };
  Service svc(n);
  Error e = svc.createProjectFolder(ctx_, dir_.Join("nogit"), true);
  EXPECT_TRUE(text(e).starts_with("unavailable: git init failed: ")) << text(e);
  EXPECT_TRUE(Stat(dir_.Join("nogit")).has_value());
}

TEST(TemplateApplyHelpers, FailuresNotesAndJoins) {
  contract::TemplateFailure f = failure("S", Errorf("boom"));
  EXPECT_EQ(f.code, "internal");
  EXPECT_EQ(f.detail, "boom");
  f = failure("S", apiError("not_found", "fenrow \"x\""));
  EXPECT_EQ(f.code, "not_found");
  EXPECT_EQ(f.detail, "fenrow \"x\"");

  EXPECT_EQ(text(withFolderNote(apiError("invalid_argument", "worktree: x"), "/p")),
            "invalid_argument: worktree: x (project folder created at /p)");
  EXPECT_EQ(text(withFolderNote(apiError("invalid_argument", "x"), "")), "invalid_argument: x");
  EXPECT_EQ(text(withFolderNote({}, "/p")), "<ok>");

  EXPECT_EQ(joinInstructions("a\n\n", "  b  "), "a\n\nb\n");
  EXPECT_EQ(joinInstructions("  ", "b"), "b\n");
  EXPECT_EQ(joinInstructions("a", " "), "a");

  tpl::TemplateSession s;
  s.agent = "claude";
  s.mode = "plan";
  EXPECT_EQ(sessionLabel(s), "Claude Code (plan)");
  s.agent = "other";
  s.mode = "default";
  EXPECT_EQ(sessionLabel(s), "other");
}

TEST_F(TemplateStoreTest, SessionPicks) {
  auto session = [](std::string agent, std::optional<std::string> mode) {
    tpl::TemplateSession s;
    s.agent = std::move(agent);
    s.mode = std::move(mode);
    s.model = "m1";
    s.start = "auto";
    return s;
  };
  std::vector<tpl::TemplateSession> three = {session("claude", "acceptEdits"), session("", "plan"),
                                             session("claude", std::nullopt)};
  auto pick = [](std::optional<std::string> agent, std::optional<std::string> mode,
                 std::optional<std::string> model = std::nullopt) {
    return contract::SessionPick{agent, model, std::nullopt, mode};
  };
  // No picks: unchanged.
  auto same = svc_->applySessionPicks(three, {});
  ASSERT_OK(same);
  EXPECT_EQ(json::ToJson(tpl::List<tpl::TemplateSession>(*same)), json::ToJson(tpl::List<tpl::TemplateSession>(three)));
  EXPECT_EQ(text(svc_->applySessionPicks(three, {pick({}, {}), pick({}, {})})),
            "invalid_argument: 2 session picks for 3 sessions");

  // Another agent drops the old mode; plan goes for an agent without it;
  // an empty model clears it.
  auto got = svc_->applySessionPicks(three, {pick("codex", {}), pick("codex", {}), pick({}, {}, "")});
  ASSERT_OK(got);
  EXPECT_FALSE((*got)[0].mode.has_value());
  EXPECT_FALSE((*got)[1].mode.has_value());
  EXPECT_FALSE((*got)[2].model.has_value());
  EXPECT_EQ((*got)[0].agent, "codex");

  struct Case {
    contract::SessionPick p;
    std::string want;
  } cases[] = {
      {pick({}, "plan"), "<ok>"},
      {pick("codex", "plan"), "invalid_argument: session 1: Fake codex has no permission mode \"plan\""},
      {pick("copilot", "auto"), "invalid_argument: session 1: Fake copilot has no permission mode \"auto\""},
      {pick("vim", "weird"), "invalid_argument: session 1: mode \"weird\""},
      {pick("vim", "plan"), "invalid_argument: unknown agent \"vim\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(svc_->applySessionPicks({three[0]}, {c.p})), c.want);
  }
}

TEST_F(TemplateStoreTest, BuildChecksOffer) {
  tpl::Body b;
  b.name = "x";
  b.catalog.category = "web";
  // The workflow template is not in this featured set: no offer, one line.
  EXPECT_FALSE(svc_->buildChecksOffer(ctx_, true, "p", "", b).has_value());
  EXPECT_EQ(countLines("core: build with checks: the workflow template is missing"), 1);

  Neighbours n = neighbours();
  n.loadFeatured = []() -> Result<std::vector<tpl::Featured>> {
    tpl::Featured f = featuredOf("featured:build-test-review-fix", "Checks", "web");
    f.body.workflow = tpl::TemplateWorkflow{};
    return std::vector<tpl::Featured>{f};
  };
  Service svc(n);
  auto o = svc.buildChecksOffer(ctx_, true, "p", "", b);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->id, "workflow-0");
  EXPECT_EQ(o->label, "Run workflow\xE2\x80\xA6");
  EXPECT_EQ(o->projectId, "p");
  EXPECT_FALSE(o->workflow->agent.has_value());
  EXPECT_EQ(svc.buildChecksOffer(ctx_, true, "p", "codex", b)->workflow->agent, std::optional<std::string>("codex"));

  tpl::Body everyday = b, existing = b, own = b, none = b;
  everyday.catalog.category = "everyday";
  existing.catalog.kind = "existing-repo";
  own.workflow = tpl::TemplateWorkflow{};
  none.catalog.category = "";
  for (const tpl::Body& x : {everyday, existing, own, none}) EXPECT_FALSE(svc.buildChecksOffer(ctx_, true, "p", "", x));
  EXPECT_FALSE(svc.buildChecksOffer(ctx_, false, "p", "", b));
}

}  // namespace
}  // namespace keplo::core::templatestore

namespace keplo::core::templatestore {
namespace {

// Applying with the hub's services recorded: which sessions start with
// which prompts, what is offered, and what fails.
class TemplateApplyServiceTest : public TemplateStoreTest {
 protected:
  void SetUp() override {
    TemplateStoreTest::SetUp();
    ASSERT_OK(MkdirAll(dir_.Join("proj"), 0755));
    Neighbours n = neighbours();
    n.addProject = [](std::string path) -> Result<contract::ProjectView> {
      contract::ProjectView v;
      v.id = "p1";
      v.path = path;
      return v;
    };
    n.createFenrow = [](std::string name, std::string color) -> Result<contract::FenrowView> {
      contract::FenrowView v;
      v.id = "f1";
      v.name = name;
      v.color = color;
      return v;
    };
    n.fenrowView = [](const Context&, std::string_view) -> Result<contract::FenrowView> {
      return Fail(Errorf("gone"));
    };
    n.fenrowExists = [](const Context&, std::string_view) { return Error{}; };
    n.setUIState = [this](std::string_view scope, std::string_view key, std::string_view value) {
      ui_.push_back(std::string(scope) + " " + std::string(key) + "=" + std::string(value));
      return Error{};
    };
    n.startSession = [this](const Context&, std::string_view prompt,
                            const contract::StartSessionRequest& req) -> Result<contract::SessionView> {
      started_.push_back(req.agent + ":" + std::string(prompt));
      if (prompt == "fail") return Fail(Errorf("no luck"));
      contract::SessionView v;
      v.id = "s" + std::to_string(started_.size());
      return v;
    };
    n.openTerminal = [this](std::string_view, std::string_view, std::string_view title, std::string_view,
                            std::string_view) -> Result<contract::TerminalView> {
      opened_.emplace_back(title);
      contract::TerminalView v;
      v.id = "t" + std::to_string(opened_.size());
      return v;
    };
    svc_ = std::make_unique<Service>(n);
  }
  std::vector<std::string> started_, opened_, ui_;
};

TEST_F(TemplateApplyServiceTest, SessionsOffersAndFailures) {
  contract::FenrowTemplate t;
  t.name = "Three";
  t.instructions = "Be nice.";
  t.layout.collapsed["detail.open"] = "true";
  for (std::string prompt : {"first", "second", "fail"}) {
    contract::TemplateSession s;
    s.agent = "claude";
    s.prompt = prompt;
    s.start = prompt == "second" ? "offer" : "auto";
    t.sessions.push_back(s);
  }
  auto saved = svc_->SaveTemplate(ctx_, t);
  ASSERT_OK(saved);
  contract::ApplyParams p;
  p.projectPath = dir_.Join("proj");
  p.prompt = "asked";
  auto a = svc_->ApplyTemplate(ctx_, saved->id, p);
  ASSERT_OK(a);
  EXPECT_EQ(started_, (std::vector<std::string>{"claude:asked", "claude:fail"}));
  ASSERT_EQ(a->offers.size(), 1u);
  EXPECT_EQ(a->offers[0].id, "session-1");
  EXPECT_EQ(a->offers[0].label, "Start Claude Code");
  EXPECT_EQ(a->offers[0].session->prompt, "second");
  // The instructions store is not there, the third session failed: two
  // entries; the fenrow's first view stays when reading it again fails.
  ASSERT_EQ(a->failed.size(), 2u);
  EXPECT_EQ(a->failed[0].label, "Fenrow instructions");
  EXPECT_EQ(a->failed[1].label, "Claude Code");
  EXPECT_EQ(a->failed[1].code, "internal");
  EXPECT_EQ(a->failed[1].detail, "no luck");
  EXPECT_EQ(a->fenrow.id, "f1");
  EXPECT_EQ(a->fenrow.color, "neutral");
  EXPECT_EQ(ui_, (std::vector<std::string>{"fenrow:f1 detail.open=true"}));

  // Session 0 skipped by the picks' agent resolution: the request prompt is
  // used nowhere; later sessions keep their indices.
  contract::FenrowTemplate r;
  r.name = "Roles";
  contract::TemplateSession opt;
  opt.role = "reviewer";
  opt.optional = true;
  opt.prompt = "review";
  r.sessions.push_back(opt);
  contract::TemplateSession later;
  later.agent = "claude";
  later.prompt = "later";
  later.start = "offer";
  r.sessions.push_back(later);
  auto savedR = svc_->SaveTemplate(ctx_, r);
  ASSERT_OK(savedR);
  started_.clear();
  auto b = svc_->ApplyTemplate(ctx_, savedR->id, p);
  ASSERT_OK(b);
  EXPECT_TRUE(started_.empty());
  ASSERT_EQ(b->offers.size(), 1u);
  EXPECT_EQ(b->offers[0].id, "session-1");
  EXPECT_EQ(b->offers[0].session->prompt, "later");
}

}  // namespace
}  // namespace keplo::core::templatestore
