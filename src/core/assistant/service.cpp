#include "core/assistant/service.h"

#include <chrono>
#include <cstdlib>

#include "agents/oneshot.h"
#include "appdirs/appdirs.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "ctxecon/untrusted.h"
#include "json/record_codec.h"

namespace keplo::core::assistant {

KEPLO_RECORD_CODEC(FindPlace)
KEPLO_RECORD_CODEC(RunResult)
KEPLO_RECORD_CODEC(FindResult)

namespace {

namespace code = contract::code;

constexpr std::string_view kCommitOpening =
    "Write a git commit message for these changes. A Conventional Commits subject under 72 characters (use the "
    "repository's own style when its recent subjects do not follow Conventional Commits), a blank line, a short "
    "body. Reply with the message only.";
constexpr std::string_view kReviewOpening =
    "Write the instructions for a code review of these changes: 5 to 10 short Markdown bullet points saying what "
    "the reviewer should focus on (the riskiest changes, edge cases to check, places where a bug would hide). Name "
    "files where it helps. No heading and no preamble: the bullets only.";

Error cancelledRequest() { return contract::Coded(code::kUnavailable, "the AI assistant's request was cancelled"); }
Error noAnswer() { return contract::Coded(code::kUnavailable, "the AI assistant gave no answer"); }

int64_t msSince(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string modelOrDefault(const Pick& p) { return p.settings.model.empty() ? "default" : p.settings.model; }

}  // namespace

Service::Service(Neighbours n) : n_(std::move(n)) {}

void Service::logf(const std::string& line) const {
  if (n_.log) n_.log(line);
}

void Service::SetLimits(Duration timeout, Duration wait) {
  std::lock_guard<std::mutex> lk(mu_);
  timeout_ = timeout;
  wait_ = wait;
}

size_t Service::Joined() {
  std::lock_guard<std::mutex> lk(mu_);
  return joined_;
}

Result<Pick> Service::Agent() {
  const contract::AssistantSettings s = n_.settings ? n_.settings() : contract::AssistantSettings{};
  if (!s.enabled || s.agent.empty()) return Fail(contract::Coded(code::kUnavailable, "the AI assistant is off"));
  Result<agents::AdapterPtr> a = n_.adapter(s.agent);
  if (!a) return Fail(a.error());
  std::shared_ptr<const agents::OneShot> one = agents::AsCap<agents::OneShot>(*a);
  const std::string name = (*a)->DisplayName();
  if (!one || !IsAssistantAgent(s.agent)) {
    return Fail(contract::Coded(code::kUnsupported, Sprintf("%s cannot run the AI assistant", name)));
  }
  Result<std::string> exe = (*a)->LocateBinary(n_.env ? n_.env() : std::vector<std::string>{});
  if (!exe || exe->empty()) {
    return Fail(contract::Coded(code::kUnavailable, Sprintf("%s is not installed", name), exe ? Error() : exe.error()));
  }
  return Pick{.adapter = *a, .oneShot = one, .exe = *exe, .name = name, .settings = s, .dir = {}};
}

Error Service::Available() {
  Result<Pick> p = Agent();
  return p ? Error() : p.error();
}

Result<Answer> Service::Ask(const Context& ctx, std::string_view task, std::string_view prompt, const Pick& pick) {
  const std::string key = RequestKey(pick.dir, task, prompt, pick.settings);
  std::shared_ptr<Flight> joined, own;
  Duration timeout{0}, wait{0};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      joined = it->second;
    } else {
      own = std::make_shared<Flight>();
      flights_.emplace(key, own);
      timeout = timeout_;
      wait = wait_;
    }
  }
  if (joined) {
    // A request like this one is under way: wait for its result or for this
    // request's own end, starting nothing.
    CancelRegistration reg = ctx.OnCancel([this] {
      { std::lock_guard<std::mutex> lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    ++joined_;
    cv_.wait(lk, [&] { return joined->done || ctx.IsDone(); });
    --joined_;
    if (!joined->done) return Fail(cancelledRequest());
    if (joined->err) return Fail(joined->err);
    return joined->answer;
  }
  if (timeout <= Duration::zero()) timeout = TaskTimeout(task);
  if (wait <= Duration::zero()) wait = 2 * timeout;
  Result<Answer> r = turn(ctx, task, prompt, timeout, wait, pick);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (r) {
      own->answer = *r;
    } else {
      own->err = r.error();
    }
    own->done = true;
    flights_.erase(key);
  }
  cv_.notify_all();
  return r;
}

Result<Answer> Service::turn(const Context& ctx, std::string_view task, std::string_view prompt, Duration timeout,
                             Duration wait, const Pick& pick) {
  const SteadyTime start = std::chrono::steady_clock::now();
  bool took = false;
  {
    CancelRegistration reg = ctx.OnCancel([this] {
      { std::lock_guard<std::mutex> lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_until(lk, start + wait, [&] { return !busy_ || ctx.IsDone(); });
    if (!ctx.IsDone() && !busy_) {
      busy_ = true;
      took = true;
    }
  }
  if (!took) {
    if (ctx.IsDone()) return Fail(cancelledRequest());
    logf(Sprintf("assistant: task=%s agent=%s model=%s waited=%d no turn", task, pick.settings.agent,
                 modelOrDefault(pick), msSince(start)));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return Fail(contract::Coded(
        code::kUnavailable,
        Sprintf("the AI assistant was still answering earlier requests after %d s; ask again", secs)));
  }
  const int64_t waited = msSince(start);
  const SteadyTime runStart = std::chrono::steady_clock::now();
  Result<std::string> text = runOneShot(ctx, prompt, timeout, pick);
  const int64_t ms = msSince(runStart);
  logf(Sprintf("assistant: task=%s agent=%s model=%s ms=%d %s waited=%d", task, pick.settings.agent,
               modelOrDefault(pick), ms, Outcome(text ? Error() : text.error()), waited));
  {
    std::lock_guard<std::mutex> lk(mu_);
    busy_ = false;
  }
  cv_.notify_all();
  if (!text) return Fail(text.error());
  return Answer{.text = std::move(*text), .ms = ms};
}

Result<std::string> Service::runOneShot(const Context& ctx, std::string_view prompt, Duration timeout,
                                        const Pick& pick) {
  Result<std::string> tmp = appdirs::TmpDir(n_.dataDir);
  if (!tmp) return Fail(contract::Coded(code::kInternal, Sprintf("assistant: %v", tmp.error()), tmp.error()));
  Result<std::string> runDir = MakeTempDir("assistant-", *tmp);
  if (!runDir) return Fail(contract::Coded(code::kInternal, Sprintf("assistant: %v", runDir.error()), runDir.error()));
  struct RemoveRunDir {
    std::string dir;
    ~RemoveRunDir() { (void)RemoveAll(dir); }
  } cleanup{*runDir};

  agents::OneShotSpec spec;
  spec.Model = pick.settings.model;
  spec.Effort = pick.settings.effort;
  spec.ReadProject = !pick.dir.empty();
  spec.Prompt = std::string(prompt);
  if (pick.oneShot->OneShotNeedsOutputFile()) spec.OutputPath = *runDir + "/answer.txt";
  Result<std::vector<std::string>> args = pick.oneShot->OneShotArgs(spec);
  if (!args) {
    return Fail(contract::Coded(code::kInvalidArgument, Sprintf("assistant: %v", args.error()), args.error()));
  }
  std::vector<std::string> env = n_.env ? n_.env() : std::vector<std::string>{};
  for (std::string& e : pick.oneShot->OneShotEnv()) env.push_back(std::move(e));
  const std::string dir = pick.dir.empty() ? *runDir : pick.dir;
  std::string_view input = prompt;
  if (const auto* argv = agents::AsCap<agents::OneShotArgvPrompt>(pick.adapter.get());
      argv != nullptr && argv->OneShotPromptInArgs()) {
    input = {};
  }
  agents::OneShotOutput out = agents::RunOneShot(ctx, pick.exe, *args, dir, env, input, timeout);
  if (out.err) return Fail(OneShotError(out.err, timeout, pick));
  std::string raw;
  if (!spec.OutputPath.empty()) {
    Result<std::string> file = ReadFileBounded(spec.OutputPath, kAnswerFileMax);
    if (!file) return Fail(contract::Coded(code::kUnavailable, "the AI assistant gave no answer", file.error()));
    raw = std::move(*file);
  } else {
    raw = std::move(out.out);
  }
  std::string text = CleanAnswer(raw);
  if (text.empty()) return Fail(noAnswer());
  return text;
}

Result<std::string> Service::input(std::string_view task, std::string_view session, std::string_view repo) {
  if (task == kTaskCommitMessage) {
    Result<std::optional<std::string>> brief = n_.commitBrief(n_.ctx, session, repo, kBriefBudget);
    if (!brief) return Fail(brief.error());
    if (!*brief) {
      return Fail(contract::Coded(code::kUnavailable, "there are no uncommitted changes to write a message for"));
    }
    return ClipBytes(**brief, kBriefBudget);
  }
  if (task == kTaskReviewInstructions) return n_.reviewInput(n_.ctx, session);
  return Fail(contract::Coded(code::kInvalidArgument, Sprintf("assistant task %q", task)));
}

Result<RunResult> Service::Run(std::string_view task, std::string_view session, std::string_view repo) {
  if (task != kTaskCommitMessage && task != kTaskReviewInstructions) {
    return Fail(contract::Coded(code::kInvalidArgument, Sprintf("assistant task %q", task)));
  }
  Result<Pick> pick = Agent();
  if (!pick) return Fail(pick.error());
  Result<std::string> in = input(task, session, repo);
  if (!in) return Fail(in.error());
  const bool review = task == kTaskReviewInstructions;
  const std::string prompt =
      std::string(review ? kReviewOpening : kCommitOpening) + "\n\n" +
      ctxecon::UntrustedBlock(review ? "the changes to review" : "the changes to describe", "the repository", *in);
  Result<Answer> a = Ask(n_.ctx, task, prompt, *pick);
  if (!a) return Fail(a.error());
  return RunResult{.text = a->text, .agent = pick->settings.agent, .model = pick->settings.model, .durationMs = a->ms};
}

Result<FindResult> Service::Find(std::string_view project, std::string_view question) {
  const std::string_view q = TrimSpace(question);
  if (q.empty()) return Fail(contract::Coded(code::kInvalidArgument, "assistant: ask what to find"));
  if (q.size() > kFindMaxQuestion) {
    return Fail(contract::Coded(code::kInvalidArgument,
                                Sprintf("assistant: the question is longer than %d bytes", kFindMaxQuestion)));
  }
  if (project.empty()) return Fail(contract::Coded(code::kInvalidArgument, "assistant: pick a project to search"));
  const contract::AssistantSettings s = n_.settings ? n_.settings() : contract::AssistantSettings{};
  if (s.enabled && !s.agent.empty() && s.agent != "claude") {
    return Fail(contract::Coded(code::kUnsupported, "Find with AI needs Claude Code as the AI assistant."));
  }
  Result<Pick> pick = Agent();
  if (!pick) return Fail(pick.error());
  Result<std::string> folder = n_.projectFolder(n_.ctx, project);
  if (!folder) return Fail(folder.error());
  std::string resolved;
  if (char* real = ::realpath(folder->c_str(), nullptr); real != nullptr) {
    resolved = real;
    std::free(real);
  }
  bool readable = false;
  if (!resolved.empty()) {
    Result<FileInfo> st = Stat(resolved);
    readable = st && st->IsDir();
  }
  if (!readable) {
    return Fail(contract::Coded(code::kUnavailable, Sprintf("the project folder %q cannot be read", *folder)));
  }
  if (!pick->settings.searchModel.empty()) pick->settings.model = pick->settings.searchModel;
  if (!pick->settings.searchEffort.empty()) pick->settings.effort = pick->settings.searchEffort;
  pick->dir = resolved;
  Result<Answer> a = Ask(n_.ctx, kTaskFind, FindPrompt(q), *pick);
  if (!a) return Fail(a.error());
  FindResult out;
  out.places = json::List<FindPlace>(ParseFindPlaces(a->text, resolved));
  out.agent = pick->settings.agent;
  out.model = pick->settings.model;
  out.durationMs = a->ms;
  return out;
}

Result<Answer> Service::askRegistered(const Registrar& reg, const std::string& id, std::string_view task,
                                     std::string_view prompt, const Pick& pick) {
  auto [ctx, cancel] = WithCancel(n_.ctx);
  std::function<void()> remove = reg ? reg(id, cancel) : std::function<void()>();
  Result<Answer> a = Ask(ctx, task, prompt, pick);
  if (remove) remove();
  cancel();
  return a;
}

Result<RefineTextResult> Service::RefineText(const RefineTextRequest& req, const Registrar& reg) {
  Result<std::string> notes = RefineNotes(req.text);
  if (!notes) return Fail(notes.error());
  const contract::AssistantSettings s = n_.settings ? n_.settings() : contract::AssistantSettings{};
  if (s.enabled && !s.agent.empty() && s.agent != "claude") {
    return Fail(contract::Coded(code::kUnsupported, "Refine needs Claude Code as the AI assistant."));
  }
  Result<Pick> pick = Agent();
  if (!pick) return Fail(pick.error());
  const std::string prompt = RefinePrompt(req, *notes);
  logf(Sprintf("assistant: task=%s bytes=%d question=%d", kTaskRefine, notes->size(),
               TrimSpace(req.question).size()));
  Result<Answer> a = askRegistered(reg, req.requestId, kTaskRefine, prompt, *pick);
  if (!a) return Fail(a.error());
  return RefineTextResult{
      .text = a->text, .agent = pick->settings.agent, .model = pick->settings.model, .durationMs = a->ms};
}

Result<TemplateSuggestions> Service::SuggestTemplates(const SuggestTemplatesRequest& req, const Registrar& reg) {
  Result<std::string> needs = SuggestNeeds(req.needs);
  if (!needs) return Fail(needs.error());
  Result<Pick> pick = Agent();
  if (!pick) return Fail(pick.error());
  if (!n_.templates) return Fail(contract::Coded(code::kUnavailable, "the template store is not available"));
  Result<std::vector<TemplateEntry>> all = n_.templates(n_.ctx);
  if (!all) return Fail(all.error());
  // The running system's id: a template made only for other systems is never
  // suggested here.
  const Catalog catalog = SuggestCatalog(*all, CatalogOS());
  const std::string prompt = SuggestPrompt(catalog.text, *needs, req.lang);
  logf(Sprintf("assistant: task=%s bytes=%d templates=%d", kTaskSuggestTemplates, needs->size(), catalog.count));
  Result<Answer> a = askRegistered(reg, req.requestId, kTaskSuggestTemplates, prompt, *pick);
  if (!a) return Fail(a.error());
  TemplateSuggestions out;
  out.suggestions = json::List<TemplateSuggestion>(ParseSuggestions(a->text, catalog.ids));
  logf(Sprintf("assistant: task=%s suggestions=%d", kTaskSuggestTemplates, out.suggestions.items().size()));
  out.agent = pick->settings.agent;
  out.model = pick->settings.model;
  out.durationMs = a->ms;
  return out;
}

Result<TemplateAnswersSuggestion> Service::SuggestTemplateAnswers(const SuggestTemplateAnswersRequest& req,
                                                                  const Registrar& reg) {
  Result<std::string> needs = SuggestNeeds(req.needs);
  if (!needs) return Fail(needs.error());
  if (!n_.templateQuestions) return Fail(contract::Coded(code::kUnavailable, "the template store is not available"));
  Result<std::vector<templates::TemplateQuestion>> questions = n_.templateQuestions(n_.ctx, req.templateId);
  if (!questions) return Fail(questions.error());
  const std::string guide = SuggestQuestions(*questions);
  // Nothing to answer: no agent runs and the assistant is not asked.
  if (guide.empty()) return TemplateAnswersSuggestion{};
  Result<Pick> pick = Agent();
  if (!pick) return Fail(pick.error());
  const std::string prompt = SuggestAnswersPrompt(guide, *needs);
  logf(Sprintf("assistant: task=%s bytes=%d questions=%d", kTaskSuggestAnswers, needs->size(), questions->size()));
  Result<Answer> a = askRegistered(reg, req.requestId, kTaskSuggestAnswers, prompt, *pick);
  if (!a) return Fail(a.error());
  TemplateAnswersSuggestion out;
  for (auto& [id, values] : ParseSuggestedAnswers(a->text, *questions)) {
    out.answers[id] = json::List<std::string>(std::move(values));
  }
  logf(Sprintf("assistant: task=%s answers=%d", kTaskSuggestAnswers, out.answers.size()));
  out.agent = pick->settings.agent;
  out.model = pick->settings.model;
  out.durationMs = a->ms;
  return out;
}

}  // namespace keplo::core::assistant
