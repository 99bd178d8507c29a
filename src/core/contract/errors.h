// Errors at the page boundary: the codes the page understands, and the coded
// error whose text is "code: detail".
//
// A coded error is an Error carrying an ApiError payload; it keeps its cause
// (when it has one) so that callers can still compare the cause with the
// shared error values. The hub's mapping of every other error (mapErr) is in
// core/errors.h, next to the shared values it compares.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace keplo::contract {

// ErrorCode: the codes of errors shown to the page.
namespace code {
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kAgentNotInstalled = "agent_not_installed";
inline constexpr std::string_view kAppTranslocated = "app_translocated";
inline constexpr std::string_view kSessionClosed = "session_closed";
inline constexpr std::string_view kExternalSession = "external_session";
inline constexpr std::string_view kNotPending = "not_pending";
inline constexpr std::string_view kPendingChanged = "pending_changed";
inline constexpr std::string_view kReviewDiffers = "review_differs";
inline constexpr std::string_view kPanelOpen = "panel_open";
inline constexpr std::string_view kPromptNotSubmitted = "prompt_not_submitted";
inline constexpr std::string_view kInputNotEmpty = "input_not_empty";
inline constexpr std::string_view kRunInAutoNoPrompt = "run_in_auto_no_prompt";
inline constexpr std::string_view kRunInAutoNoAuto = "run_in_auto_no_auto";
inline constexpr std::string_view kRunInAutoNotSent = "run_in_auto_not_sent";
inline constexpr std::string_view kRunInAutoBusy = "run_in_auto_busy";
inline constexpr std::string_view kForkUnsupported = "fork_unsupported";
inline constexpr std::string_view kProcessChanged = "process_changed";
inline constexpr std::string_view kStopTimeout = "stop_timeout";
inline constexpr std::string_view kFeatureOff = "feature_off";
inline constexpr std::string_view kLaterVersion = "later_version";
inline constexpr std::string_view kAccountNotReady = "account_not_ready";
inline constexpr std::string_view kNotImplemented = "not_implemented";
// A search that ran past its time limit.
inline constexpr std::string_view kTimeout = "timeout";
}  // namespace code

// The payload of a coded error.
struct ApiError {
  std::string code;
  std::string detail;
};

// A coded error: text "code: detail", cause kept (may be empty).
Error Coded(std::string_view code, std::string detail, Error cause = {});

// The coded error err is or wraps (the first met from the outside in), or
// the empty Error when there is none.
Error FindCoded(const Error& err);

// The page code of an error: its coded error's code, else "internal".
std::string CodeOf(const Error& err);

// not_implemented "<Method> is not implemented": the answer of a method
// whose subsystem has not landed.
Error NotImplemented(std::string_view method);

}  // namespace keplo::contract
