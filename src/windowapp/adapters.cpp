#include "windowapp/adapters.h"

#include <nlohmann/json.hpp>

#include "clipfiles/clipfiles.h"
#include "json/writer.h"
#include "pagezoom/pagezoom.h"

namespace keplo::windowapp {

windowEmitter::windowEmitter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

windowEmitter::~windowEmitter() = default;

void windowEmitter::Emit(std::string_view name, const contract::Payload& payload) {
  std::call_once(batchOnce_, [this] {
    batch_ = std::make_unique<eventbatch::Batcher>(
        [this](std::string_view n, const contract::Payload& p) { send(n, p); }, kFrame, clock_);
  });
  batch_->Emit(name, payload);
}

void windowEmitter::setContext(std::shared_ptr<Window> ctx) {
  std::unique_lock lock(mu_);
  ctx_ = std::move(ctx);
}

std::shared_ptr<Window> windowEmitter::context() {
  std::shared_lock lock(mu_);
  return ctx_;
}

void windowEmitter::send(std::string_view name, const contract::Payload& payload) {
  std::shared_ptr<Window> w = context();
  if (!w) return;
  w->Emit(name, payload.Json());
}

void windowDesktop::Quit() {
  if (auto w = em_->context()) w->Quit();
}

void windowDesktop::Recomposite() {
  if (auto w = em_->context()) w->Recomposite();
}

std::vector<std::string> windowDesktop::ClipboardFiles() {
  if (auto w = em_->context()) return clipfiles::Clean(w->ClipboardFiles());
  return {};
}

void windowDesktop::ReloadWindow() {
  if (auto w = em_->context()) w->Reload();
}

void windowDesktop::ShowWindow() {
  if (auto w = em_->context()) w->Show();
}

Result<std::string> windowDialogs::OpenFile(std::string_view title) {
  auto w = em_->context();
  if (!w) return Fail(Error::New(std::string(kNotUpYet)));
  return w->Dialog(windowshell::DialogKind::kOpenJSON, title, {});
}

Result<std::string> windowDialogs::SaveFile(std::string_view title, std::string_view proposed_name) {
  auto w = em_->context();
  if (!w) return Fail(Error::New(std::string(kNotUpYet)));
  return w->Dialog(windowshell::DialogKind::kSaveJSON, title, proposed_name);
}

Result<std::string> windowDialogs::OpenBinary(std::string_view title) {
  auto w = em_->context();
  if (!w) return Fail(Error::New(std::string(kNotUpYet)));
  return w->Dialog(windowshell::DialogKind::kOpenAny, title, {});
}

const std::vector<std::string>& Native::Methods() {
  static const std::vector<std::string> m = {"PickDirectory", "SetPageZoom"};
  return m;
}

void Native::setContext(std::shared_ptr<Window> ctx) {
  std::unique_lock lock(mu_);
  ctx_ = std::move(ctx);
}

std::shared_ptr<Window> Native::context() {
  std::shared_lock lock(mu_);
  return ctx_;
}

Result<std::string> Native::PickDirectory(std::string_view title) {
  auto w = context();
  if (!w) return std::string();
  return w->Dialog(windowshell::DialogKind::kFolder, title, {});
}

bool Native::SetPageZoom(double factor) { return pagezoom::Set(context().get(), factor); }

Result<std::string> Native::Call(std::string_view method, std::string_view args_json) {
  nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_array()) return Fail(Error::New("invalid_argument: the arguments are not a list"));
  if (method == "PickDirectory") {
    if (args.size() != 1 || !args[0].is_string())
      return Fail(Error::New("invalid_argument: PickDirectory takes one text"));
    Result<std::string> path = PickDirectory(args[0].get<std::string>());
    if (!path) return Fail(path.error());
    return json::QuoteString(*path);
  }
  if (method == "SetPageZoom") {
    if (args.size() != 1 || !args[0].is_number())
      return Fail(Error::New("invalid_argument: SetPageZoom takes one number"));
    return std::string(SetPageZoom(args[0].get<double>()) ? "true" : "false");
  }
  return Fail(Errorf("not_implemented: Native.%s is not implemented", method));
}

}  // namespace keplo::windowapp
