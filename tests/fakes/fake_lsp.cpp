// fake_lsp: a stand-in language server for the manager's tests. It speaks
// LSP framing over standard input and output.
//
// Environment:
//   FAKE_LSP_LOG   a file; the start (arguments, folder, environment) and every
//                  message body received are appended to it, one JSON line each
//   FAKE_LSP_DEFINITION  a file URI every textDocument/definition answers
//                  with, as a Location (default: the asking document)
//   FAKE_LSP_MODE  normal   answers initialize and shutdown, leaves on exit or
//                           at the end of its input (the default)
//                  crash    exits with code 3 at once
//                  stubborn ignores SIGTERM, answers nothing, forks a child
//                           (logged as {"child":pid}) and never leaves by itself
//                  garbage  writes a frame without Content-Length
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

namespace {

FILE* fakeLspLog = nullptr;

void LogLine(const nlohmann::json& j) {
  if (!fakeLspLog) return;
  std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), fakeLspLog);
  std::fflush(fakeLspLog);
}

void Send(const std::string& body) {
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::fwrite(frame.data(), 1, frame.size(), stdout);
  std::fflush(stdout);
}

// The next body, or false at the end of the input.
bool ReadFrame(std::string& body) {
  long length = -1;
  std::string line;
  for (;;) {
    line.clear();
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::atol(line.c_str() + 15);
  }
  if (length < 0) return false;
  body.assign(static_cast<size_t>(length), '\0');
  return std::fread(body.data(), 1, body.size(), stdin) == body.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* p = std::getenv("FAKE_LSP_LOG")) fakeLspLog = std::fopen(p, "a");
  std::string mode = std::getenv("FAKE_LSP_MODE") ? std::getenv("FAKE_LSP_MODE") : "normal";
  nlohmann::json start;
  start["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; i++) start["args"].push_back(argv[i]);
  char cwd[4096] = {};
  if (getcwd(cwd, sizeof cwd)) start["cwd"] = cwd;
  start["env"] = nlohmann::json::array();
  for (char** e = environ; *e; e++) start["env"].push_back(*e);
  start["pid"] = getpid();
  LogLine({{"start", start}});

  if (mode == "crash") return 3;
  if (mode == "garbage") {
    std::fputs("Content-Type: x\r\n\r\n", stdout);
    std::fflush(stdout);
  }
  if (mode == "stubborn") {
    signal(SIGTERM, SIG_IGN);
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    LogLine({{"child", child}});
  }
  std::string body;
  while (ReadFrame(body)) {
    auto msg = nlohmann::json::parse(body, nullptr, false);
    LogLine({{"got", msg}});
    if (mode == "stubborn" || !msg.is_object()) continue;
    std::string method = msg.value("method", "");
    if (method == "initialize") {
      Send(nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"capabilities", nlohmann::json::object()}}}}
               .dump());
    } else if (method == "shutdown") {
      Send(nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", nullptr}}.dump());
    } else if (method == "exit") {
      return 0;
    } else if (method == "textDocument/didOpen") {
      Send(nlohmann::json{{"jsonrpc", "2.0"},
                          {"method", "textDocument/publishDiagnostics"},
                          {"params", {{"uri", msg["params"]["textDocument"]["uri"]}, {"diagnostics", nlohmann::json::array()}}}}
               .dump());
    } else if (method == "textDocument/definition") {
      nlohmann::json uri = msg["params"]["textDocument"]["uri"];
      if (const char* d = std::getenv("FAKE_LSP_DEFINITION")) uri = d;
      nlohmann::json pos = {{"line", 0}, {"character", 0}};
      Send(nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", msg["id"]},
                          {"result", {{"uri", uri}, {"range", {{"start", pos}, {"end", pos}}}}}}
               .dump());
    } else if (msg.contains("id") && msg.contains("method")) {
      Send(nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", method}}.dump());
    }
  }
  if (mode == "stubborn") {
    for (;;) pause();
  }
  return 0;
}
