// A small stdio MCP server for the pool's tests: one JSON-RPC message per
// line on standard input and output. Methods:
//   initialize   the handshake answer (protocolVersion from MCPT_VERSION,
//                default 2025-06-18); MCPT_EXIT_AFTER_INIT=1 exits after it,
//                MCPT_FAIL_INIT=1 answers with an error
//   echo         {"params":<params>,"pid":<pid>}
//   slow         held until "finish", which answers every held call first
//   held         {"held":<number of held slow calls>}
//   progress     params.n progress notifications for _meta.progressToken,
//                then {"done":n}
//   askping      sends the client a ping request, then answers
//   sample       sends the client a sampling request, then answers
//   seen         the responses and cancellations the server received
//   runid        {"runid":<KEPLO_RUN_ID>}
//   grandchild   starts a process in a group of its own that sleeps;
//                answers {"pid":<its pid>}
//   junk         writes a line that is not JSON, then answers
//   stray        writes answers with a string id and an unknown id, then answers
//   huge         writes a line over 32 MiB
//   exit         ends the process without an answer
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "json/scan.h"

namespace {

std::map<std::string, std::string> testServerMembers(const std::string& line) {
  std::map<std::string, std::string> out;
  auto members = keplo::json::Members(line);
  if (!members) return out;
  for (const auto& m : *members) {
    auto k = keplo::json::Unquote(m.key.text);
    if (k) out[*k] = std::string(m.value.text);
  }
  return out;
}

std::string testServerText(const std::string& raw) {
  auto s = keplo::json::Unquote(raw);
  return s ? *s : std::string();
}

void testServerWrite(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void testServerAnswer(const std::string& id, const std::string& result) {
  testServerWrite(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}");
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* version = std::getenv("MCPT_VERSION");
  std::vector<std::string> held;
  std::vector<std::string> responses;
  std::vector<std::string> cancels;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = testServerMembers(line);
    const std::string method = msg.contains("method") ? testServerText(msg["method"]) : std::string();
    const std::string id = msg.contains("id") ? msg["id"] : std::string();
    const std::string params = msg.contains("params") ? msg["params"] : std::string("null");
    if (method.empty()) {
      responses.push_back(line);
      continue;
    }
    if (id.empty()) {
      if (method == "notifications/cancelled") cancels.push_back(params);
      continue;
    }
    if (method == "initialize") {
      if (std::getenv("MCPT_FAIL_INIT")) {
        testServerWrite(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"no init"}})");
        continue;
      }
      testServerAnswer(id, std::string(R"({"protocolVersion":")") + (version ? version : "2025-06-18") +
                               R"(","capabilities":{"tools":{}},"serverInfo":{"name":"mcp-test","version":"1"},"pid":)" +
                               std::to_string(::getpid()) + "}");
      if (std::getenv("MCPT_EXIT_AFTER_INIT")) return 0;
    } else if (method == "echo") {
      testServerAnswer(id, R"({"params":)" + params + R"(,"pid":)" + std::to_string(::getpid()) + "}");
    } else if (method == "slow") {
      held.push_back(id + R"(,"result":{"late":true,"params":)" + params + "}");
    } else if (method == "held") {
      testServerAnswer(id, R"({"held":)" + std::to_string(held.size()) + "}");
    } else if (method == "finish") {
      for (const std::string& h : held) testServerWrite(R"({"jsonrpc":"2.0","id":)" + h + "}");
      testServerAnswer(id, R"({"finished":)" + std::to_string(held.size()) + "}");
      held.clear();
    } else if (method == "progress") {
      auto p = testServerMembers(params);
      int n = p.contains("n") ? std::atoi(p["n"].c_str()) : 0;
      std::string token = "null";
      if (p.contains("_meta")) {
        auto meta = testServerMembers(p["_meta"]);
        if (meta.contains("progressToken")) token = meta["progressToken"];
      }
      for (int i = 1; i <= n; i++) {
        testServerWrite(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + token +
                        R"(,"progress":)" + std::to_string(i) + R"(,"total":)" + std::to_string(n) + "}}");
      }
      testServerAnswer(id, R"({"done":)" + std::to_string(n) + R"(,"token":)" + token + "}");
    } else if (method == "askping") {
      testServerWrite(R"({"jsonrpc":"2.0","id":"srv-ping","method":"ping"})");
      testServerAnswer(id, R"({"asked":"ping"})");
    } else if (method == "sample") {
      testServerWrite(R"({"jsonrpc":"2.0","id":"srv-sample","method":"sampling/createMessage","params":{}})");
      testServerAnswer(id, R"({"asked":"sampling"})");
    } else if (method == "seen") {
      std::string r = R"({"responses":[)";
      for (size_t i = 0; i < responses.size(); i++) r += (i ? "," : "") + responses[i];
      r += R"(],"cancels":[)";
      for (size_t i = 0; i < cancels.size(); i++) r += (i ? "," : "") + cancels[i];
      testServerAnswer(id, r + "]}");
    } else if (method == "runid") {
      const char* tag = std::getenv("KEPLO_RUN_ID");
      testServerAnswer(id, std::string(R"({"runid":")") + (tag ? tag : "") + "\"}");
    } else if (method == "grandchild") {
      pid_t child = ::fork();
      if (child == 0) {
        ::setpgid(0, 0);
        std::fclose(stdin);
        std::fclose(stdout);
        while (true) ::pause();
      }
      testServerAnswer(id, R"({"pid":)" + std::to_string(child) + "}");
    } else if (method == "junk") {
      testServerWrite("this is not json");
      testServerAnswer(id, R"({"ok":true})");
    } else if (method == "stray") {
      testServerWrite(R"({"jsonrpc":"2.0","id":"1","result":{}})");
      testServerWrite(R"({"jsonrpc":"2.0","id":987654,"result":{}})");
      testServerAnswer(id, R"({"ok":true})");
    } else if (method == "huge") {
      std::string big(33u << 20, 'x');
      testServerWrite(big);
    } else if (method == "exit") {
      return 0;
    } else {
      testServerWrite(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"unknown"}})");
    }
  }
  return 0;
}
