// The user's per-session picks laid over an applied template's sessions,
// and the start offers: taking an offered session or terminal, and the
// build-and-check workflow offer.
#include <algorithm>

#include "agents/capabilities.h"
#include "base/format.h"
#include "core/pageerr/errors.h"
#include "core/templatestore/service.h"
#include "json/codec.h"

namespace keplo::core::templatestore {

namespace tpl = keplo::templates;

namespace {

const std::vector<std::string_view>& knownModes() {
  static const std::vector<std::string_view> modes = {"default", "auto", "acceptEdits", "plan",
                                                      "bypassPermissions", "dontAsk", "ask", "autopilot"};
  return modes;
}

bool listsMode(const agents::Adapter& a, std::string_view mode) {
  const auto modes = agents::ControlsOf(a).Modes;
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

template <class To, class From>
To recast(const From& v) {
  To out{};
  if (auto d = json::FromJson<To>(json::ToJson(v)); d.has_value()) out = std::move(*d);
  return out;
}

}  // namespace

Error Service::checkPickMode(size_t index, std::string_view agent, std::string_view mode) {
  if (mode.empty()) return {};
  const auto& modes = knownModes();
  if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
    return apiError("invalid_argument", Sprintf("session %d: mode %q", static_cast<int>(index + 1), mode));
  }
  if (agent.empty()) return {};
  auto a = n_.adapter(agent);
  if (!a) return a.error();
  if (*a && listsMode(**a, mode)) return {};
  return apiError("invalid_argument", Sprintf("session %d: %s has no permission mode %q", static_cast<int>(index + 1),
                                              *a ? (*a)->DisplayName() : std::string(agent), mode));
}

Result<std::vector<tpl::TemplateSession>> Service::applySessionPicks(const std::vector<tpl::TemplateSession>& sessions,
                                                                     const std::vector<contract::SessionPick>& picks) {
  if (picks.empty()) return sessions;
  if (picks.size() != sessions.size()) {
    return Fail(apiError("invalid_argument", Sprintf("%d session picks for %d sessions", static_cast<int>(picks.size()),
                                                     static_cast<int>(sessions.size()))));
  }
  std::vector<tpl::TemplateSession> out = sessions;
  std::vector<bool> pickedMode(out.size(), false);
  for (size_t i = 0; i < picks.size(); ++i) {
    const contract::SessionPick& k = picks[i];
    tpl::TemplateSession& s = out[i];
    if (k.agent.has_value() && *k.agent != s.agent) {
      if (!s.agent.empty()) s.mode.reset();
      s.agent = *k.agent;
      if (s.mode == "plan") {
        auto a = n_.adapter(s.agent);
        if (a.has_value() && (!*a || !listsMode(**a, "plan"))) s.mode.reset();
      }
    }
    if (k.model.has_value()) {
      if (k.model->empty()) {
        s.model.reset();
      } else {
        s.model = *k.model;
      }
    }
    if (k.effort.has_value()) {
      if (k.effort->empty()) {
        s.effort.reset();
      } else {
        s.effort = *k.effort;
      }
    }
    if (k.mode.has_value()) {
      if (Error e = checkPickMode(i, s.agent, *k.mode)) return Fail(e);
      if (k.mode->empty()) {
        s.mode.reset();
      } else {
        s.mode = *k.mode;
        pickedMode[i] = true;
      }
    }
  }
  tpl::Body check;
  check.name = "picks";
  for (size_t i = 0; i < out.size(); ++i) {
    tpl::TemplateSession c = out[i];
    if (pickedMode[i]) c.mode.reset();
    check.sessions.push_back(std::move(c));
  }
  tpl::Normalize(check);
  if (Error e = tpl::Validate(check)) return Fail(templateErr(e));
  return out;
}

std::optional<contract::TemplateOffer> Service::buildChecksOffer(const Context& ctx, bool asked,
                                                                 std::string_view project_id, std::string_view agent,
                                                                 const tpl::Body& b) {
  if (!asked || b.workflow.has_value()) return std::nullopt;
  if (b.catalog.category.empty() || b.catalog.category == "everyday") return std::nullopt;
  if (b.catalog.kind == "existing-repo") return std::nullopt;
  constexpr std::string_view kFlow = "featured:build-test-review-fix";
  auto flow = GetTemplate(ctx, kFlow);
  if (!flow || flow->workflow.empty() || flow->workflow.text() == "null") {
    logf("core: build with checks: the workflow template is missing");
    return std::nullopt;
  }
  contract::TemplateOffer o;
  o.id = "workflow-0";
  o.kind = "workflow";
  o.label = "Run workflow\xE2\x80\xA6";
  o.projectId = std::string(project_id);
  contract::TemplateOfferWorkflow w;
  w.templateId = std::string(kFlow);
  if (!agent.empty()) w.agent = std::string(agent);
  o.workflow = w;
  return o;
}

Result<contract::OfferStarted> Service::StartOffer(const Context& ctx, std::string_view fenrow_id,
                                                   const contract::TemplateOffer& offer) {
  if (fenrow_id.empty()) return Fail(apiError("invalid_argument", "an offer needs its fenrow"));
  if (Error e = n_.fenrowExists(ctx, fenrow_id)) return Fail(e);
  contract::OfferStarted out;
  if (offer.kind == "session") {
    if (!offer.session.has_value()) return Fail(apiError("invalid_argument", "session offer without a session"));
    if (offer.session->agent.empty()) return Fail(apiError("invalid_argument", "session offer without an agent"));
    tpl::Body b;
    b.name = "offer";
    b.sessions.push_back(recast<tpl::TemplateSession>(*offer.session));
    tpl::Normalize(b);
    if (Error e = tpl::Validate(b)) return Fail(templateErr(e));
    auto v = startTemplateSession(ctx, fenrow_id, offer.projectId, b.sessions[0]);
    if (!v) return Fail(v.error());
    out.session = std::move(*v);
    return out;
  }
  if (offer.kind == "terminal") {
    if (!offer.terminal.has_value()) return Fail(apiError("invalid_argument", "terminal offer without a terminal"));
    tpl::Body b;
    b.name = "offer";
    b.terminals.push_back(recast<tpl::TemplateTerminal>(*offer.terminal));
    tpl::Normalize(b);
    if (Error e = tpl::Validate(b)) return Fail(templateErr(e));
    auto v = openTemplateTerminal(fenrow_id, offer.projectId, b.terminals[0]);
    if (!v) return Fail(v.error());
    out.terminal = std::move(*v);
    return out;
  }
  if (offer.kind == "workflow") {
    return Fail(apiError("invalid_argument", "a workflow offer starts with StartFlowRun"));
  }
  return Fail(apiError("invalid_argument", Sprintf("offer kind %q", offer.kind)));
}

}  // namespace keplo::core::templatestore
