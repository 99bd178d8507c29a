#include "agents/claude/fold.h"

#include <algorithm>
#include <vector>

#include "agents/claude/transcript_dom.h"
#include "agents/times.h"
#include "agents/tooldisplay.h"
#include "base/text.h"

namespace keplo::agents::claude {
namespace {

constexpr size_t kMaxQuestions = 8;
constexpr size_t kMaxOptions = 12;



bool isFileTool(std::string_view name) {
  return name == "LS" || name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" ||
         name == "NotebookEdit" || name == "NotebookRead";
}

// Adds id to a capped map: new ids only while it holds fewer than the cap.
void addCapped(IDSet& m, std::string_view id) {
  if (id.empty()) return;
  if (m.size() < kFoldMapCap || m.contains(id)) m.emplace(id);
}

void eraseID(IDSet& m, std::string_view id) {
  if (auto it = m.find(id); it != m.end()) m.erase(it);
}

}  // namespace

TailFolder::TailFolder(bool sidechain) : sidechain_(sidechain) { r_.info.turn.State = kTurnUnknown; }

void TailFolder::notice(const TailEvent& ev) {
  if (sidechain_) return;
  for (const std::string& id : ev.done) addCapped(done_, id);
  for (const std::string& id : ev.waiting) eraseID(done_, id);
}

void TailFolder::add(const TailEvent& ev) {
  TailInfo& t = r_.info;
  agents::Turn& turn = t.turn;
  const bool main = !sidechain_;
  const Time ts = ParseTime(ev.ts);
  if (ts > t.lastAt) t.lastAt = ts;
  switch (ev.kind) {
    case kindMode:
      t.mode = ev.mode;
      t.modeAt = t.lastAt;
      break;
    case kindNotice:
      notice(ev);
      break;
    case kindTurnEnd:
      if (ev.duration) {
        t.pendingWorkflows = std::max<int64_t>(0, ev.pendingWorkflows);
        t.pendingAgents = std::max<int64_t>(0, ev.pendingAgents);
      }
      turn.State = kTurnEnded;
      t.open = false;
      if (ev.ctxFull) turn.ContextFull = true;
      open_.clear();
      break;
    case kindCompact:
      turn.ContextFull = false;
      break;
    case kindAssistant: {
      if (!ev.model.empty()) {
        t.model = ev.model;
        t.ctlAt = ev.ts;
      }
      if (!ev.effort.empty()) {
        t.effort = ev.effort;
        t.ctlAt = ev.ts;
      }
      if (ev.tokens > 0) t.tokens = ev.tokens;
      if (!ts.IsZero()) turn.LastAt = ts;
      turn.Interrupted = false;
      if (ev.apiError) {
        turn.State = kTurnEnded;
        t.open = false;
        if (ev.ctxFull) turn.ContextFull = true;
        break;
      }
      turn.ContextFull = false;
      for (size_t j = 0; j < ev.blocks.size(); ++j) {
        const EventBlock& b = ev.blocks[j];
        ++t.toolCount;
        const BlockRef key{ev.off, ev.n, static_cast<int>(j)};
        r_.lastCall = key;
        if (main && b.name == "ExitPlanMode") t.hasPlan = true;
        t.handback = sidechain_ && b.name == "SubagentHandback";
        open_.push_back(OpenCall{b.id, key});
      }
      const std::string& stop = ev.stop;
      if (stop == "tool_use" || stop == "pause_turn" || !ev.blocks.empty()) {
        turn.State = kTurnMidTurn;
        if (!ev.blocks.empty()) t.open = true;
      } else if (stop == "end_turn" || stop == "stop_sequence" || stop == "max_tokens" || stop == "refusal") {
        turn.State = kTurnEnded;
        t.open = false;
        open_.clear();
      } else {
        turn.State = kTurnUnknown;
      }
      break;
    }
    case kindUser: {
      if (!ev.mode.empty()) {
        t.mode = ev.mode;
        t.modeAt = ts;
      }
      if (main && ev.launch) {
        auto it = launches_.find(ev.launch->runID);
        if (it != launches_.end()) {
          it->second = *ev.launch;
        } else if (launches_.size() < kFoldMapCap) {
          launches_.emplace(ev.launch->runID, *ev.launch);
        }
      }
      for (const std::string& id : ev.ids) {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
          if (it->id == id) {
            open_.erase(std::next(it).base());
            break;
          }
        }
        if (main) addCapped(ev.async ? async_ : done_, id);
      }
      notice(ev);
      if (!ts.IsZero() && ev.user != userNone) turn.LastAt = ts;
      switch (ev.user) {
        case userPrompt:
          t.handback = false;
          turn.State = kTurnMidTurn;
          turn.Interrupted = false;
          turn.StartedAt = ts;
          t.open = false;
          break;
        case userToolResult:
          turn.State = kTurnMidTurn;
          turn.Interrupted = false;
          t.open = !open_.empty();
          break;
        case userInterrupt:
          turn.State = kTurnEnded;
          turn.Interrupted = true;
          t.open = false;
          open_.clear();
          break;
        case userNone:
          break;
      }
      break;
    }
    case kindNone:
      break;
  }
}

FoldResult TailFolder::finish() && {
  TailInfo& t = r_.info;
  if (t.turn.State == kTurnMidTurn && !open_.empty()) {
    r_.openCall = open_.back().key;
    t.openCalls = static_cast<int>(open_.size());
  }
  if (t.turn.State != kTurnMidTurn) t.open = false;
  if (!sidechain_) {
    t.done = std::make_shared<const IDSet>(std::move(done_));
    t.async = std::make_shared<const IDSet>(std::move(async_));
    t.launches = std::make_shared<const LaunchMap>(std::move(launches_));
  }
  return std::move(r_);
}

FoldResult foldTail(std::span<const TailEvent> events, bool sidechain) {
  TailFolder f(sidechain);
  for (const TailEvent& ev : events) f.add(ev);
  return std::move(f).finish();
}

std::string targetFull(const ContentBlock& block) {
  if (block.input.empty()) return {};
  Parsed p(block.input);
  if (!p.ok()) return {};
  const ToolInput in = decodeToolInput(getRaw(p.root()));
  if (!in.okFor(kFullInput)) return {};
  const std::string_view name = block.name;
  if (name == "Bash") return CommandText(in.command);
  if (name == "Task" || name == "Agent") return std::string(TrimSpace(in.description));
  if (name == "Glob" || name == "Grep") return std::string(TrimSpace(in.pattern));
  if (isFileTool(name)) {
    for (std::string_view f : {in.file_path, in.notebook_path, in.path}) {
      if (!TrimSpace(f).empty()) return std::string(TrimSpace(f));
    }
  }
  return {};
}

PendingCall pendingCall(const ContentBlock& block) {
  const ToolCall tc = toolCall("", block);
  PendingCall pc;
  pc.ID = block.id;
  pc.Name = block.name;
  pc.HookName = block.name;
  pc.Target = tc.Target;
  pc.TargetFull = targetFull(block);
  for (size_t i = 0; i < tc.Patch.size(); ++i) {
    if (i > 0) pc.Patch.push_back('\n');
    pc.Patch.append(tc.Patch[i]);
  }
  if (block.name == "AskUserQuestion" && !block.input.empty()) {
    Parsed p(block.input);
    if (p.ok()) {
      const ToolInput in = decodeToolInput(getRaw(p.root()));
      if (in.okFor(kQuestionInput)) {
        for (size_t i = 0; i < in.questions.size() && i < kMaxQuestions; ++i) {
          const ToolInput::Q& q = in.questions[i];
          agents::Question out;
          out.Header = q.header;
          out.Question = q.question;
          out.MultiSelect = q.multiSelect;
          for (size_t k = 0; k < q.options.size() && k < kMaxOptions; ++k) {
            out.Options.push_back(QuestionOption{std::string(q.options[k].label),
                                                 std::string(q.options[k].description)});
          }
          pc.Questions.push_back(std::move(out));
        }
      }
    }
  }
  return pc;
}

}  // namespace keplo::agents::claude
