#include "ptyx/tree.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/procfs.h"
#include "base/syserr.h"

namespace keplo::ptyx {

KEPLO_SENTINEL(ErrIdentityUnknown, "ptyx: process identity unknown");
KEPLO_SENTINEL(ErrTreeUnknown, "ptyx: process tree unknown");

namespace {

constexpr auto kReadLimit = std::chrono::seconds(1);
constexpr int kMaxAncestors = 16;

// Runs fn on a thread of its own and waits for it until deadline; nullopt
// when it did not finish in time (it then finishes unobserved). For reads
// of /proc that can block in the kernel.
template <class T>
std::optional<T> Bounded(SteadyTime deadline, std::function<T()> fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto sh = std::make_shared<Shared>();
  try {
    std::thread([sh, fn = std::move(fn)] {
      T v = fn();
      std::lock_guard lock(sh->mu);
      sh->value = std::move(v);
      sh->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(sh->mu);
  sh->cv.wait_until(lock, deadline, [&] { return sh->value.has_value(); });
  return std::move(sh->value);
}

// A process's row when it can be read before deadline.
std::optional<ProcInfo> ReadBefore(int pid, SteadyTime deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  auto info = ReadProcess(pid);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// The argument list of pid, when it can be read before deadline.
std::optional<std::vector<std::string>> ArgsBefore(int pid, SteadyTime deadline) {
  auto args = Bounded<Result<std::vector<std::string>>>(deadline, [pid] { return ProcessArgs(pid); });
  if (!args || !*args) return std::nullopt;
  std::vector<std::string> list = std::move(**args);
  while (!list.empty() && list.back().empty()) list.pop_back();  // trailing empty strings
  return list;
}

}  // namespace

int64_t createdAt(int pid) {
  if (pid <= 0) return 0;
  auto ms = ProcessStartMillis(pid);
  return ms ? *ms : 0;
}

Result<std::vector<proc>> snapshot() {
  auto list = ListProcesses();
  if (!list) return Fail(list.error());
  std::vector<proc> table;
  table.reserve(list->size());
  for (const ProcInfo& p : *list) {
    if (p.ppid == p.pid) continue;  // the kernel's own entry
    table.push_back(proc{p.pid, p.ppid, p.start_ms});
  }
  return table;
}

std::vector<proc> walk(std::span<const proc> table, int32_t root, int64_t created) {
  std::unordered_map<int32_t, const proc*> by_pid;
  std::unordered_map<int32_t, std::vector<const proc*>> children;
  by_pid.reserve(table.size());
  for (const proc& p : table) {
    by_pid.emplace(p.pid, &p);
    children[p.ppid].push_back(&p);
  }
  auto it = by_pid.find(root);
  int64_t current = it == by_pid.end() ? 0 : it->second->created;
  bool reused = false;
  if (created == 0) {
    created = current;
  } else if (current != 0 && current != created) {
    reused = true;
  }
  std::vector<proc> out;
  if (created == 0) return out;

  struct node {
    int32_t pid;
    int64_t created;
  };
  std::deque<node> queue{{root, created}};
  std::unordered_set<int32_t> seen{root};
  while (!queue.empty()) {
    node n = queue.front();
    queue.pop_front();
    auto kids = children.find(n.pid);
    if (kids == children.end()) continue;
    for (const proc* k : kids->second) {
      if (seen.contains(k->pid) || k->created == 0 || k->created < n.created) continue;
      if (reused && n.pid == root && k->created >= current) continue;
      seen.insert(k->pid);
      out.push_back(*k);
      queue.push_back({k->pid, k->created});
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<proc> descendants(int pid, int64_t created) {
  auto table = snapshot();
  if (!table) return {};
  return walk(*table, pid, created);
}

Result<Below> below(int pid) {
  if (pid <= 0) return Fail(ErrTreeUnknown);
  auto table = snapshot();
  if (!table) return Fail(ErrTreeUnknown);
  auto it = std::find_if(table->begin(), table->end(), [pid](const proc& p) { return p.pid == pid; });
  if (it == table->end() || it->created == 0) return Fail(ErrTreeUnknown);
  Below b;
  b.created = it->created;
  b.kids = walk(*table, pid, b.created);
  return b;
}

Proc toProc(const proc& kid, int64_t inspected) {
  Proc p;
  p.PID = kid.pid;
  p.PPID = kid.ppid;
  p.Created = Time::FromUnixMilli(kid.created);
  p.After = std::chrono::milliseconds(kid.created - inspected);
  return p;
}

bool IsDescendant(int pid, int ancestor) {
  if (pid < 1 || ancestor < 1) return false;
  // Upward from pid, one process at a time: the same answer as a walk down
  // from ancestor over the whole table (every link must have a known start
  // time no earlier than its parent's), at the cost of the chain's length.
  auto cur = ReadProcess(pid);
  if (!cur) return false;
  if (pid == ancestor) return true;
  for (int steps = 0; steps < 4096; steps++) {
    if (cur->start_ms == 0 || cur->ppid < 1 || cur->ppid == cur->pid) return false;
    auto parent = ReadProcess(cur->ppid);
    if (!parent || parent->start_ms == 0 || cur->start_ms < parent->start_ms) return false;
    if (parent->pid == ancestor) return true;
    cur = std::move(parent);
  }
  return false;
}

std::vector<int> Ancestors(int pid) {
  std::vector<int> out;
  if (pid <= 1) return out;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kReadLimit;
  auto cur = ReadBefore(pid, deadline);
  if (!cur) return out;
  int64_t c = cur->start_ms;
  for (int i = 0; i < kMaxAncestors; i++) {
    int parent = cur->ppid;
    if (parent < 2 || parent == cur->pid) break;
    auto p = ReadBefore(parent, deadline);
    if (!p || p->start_ms == 0) break;
    if (c != 0 && p->start_ms > c) break;  // the parent's pid was reused
    out.push_back(parent);
    c = p->start_ms;
    cur = std::move(p);
  }
  return out;
}

Result<std::vector<Proc>> Inspect(int pid) {
  auto b = below(pid);
  if (!b) return Fail(b.error());
  std::vector<Proc> out;
  out.reserve(b->kids.size());
  for (const proc& kid : b->kids) {
    Proc p = toProc(kid, b->created);
    if (kid.ppid == pid) {
      auto args = ArgsBefore(kid.pid, std::chrono::steady_clock::now() + kReadLimit);
      if (args && !args->empty()) p.Args = std::move(*args);
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<ProcIdentity> IdentityOf(int pid) {
  if (pid <= 0) return Fail(ErrIdentityUnknown);
  const SteadyTime deadline = std::chrono::steady_clock::now() + kReadLimit;
  auto info = ReadBefore(pid, deadline);
  if (!info || info->start_ms == 0) return Fail(ErrIdentityUnknown);
  auto exe = ProcessExe(pid);
  if (!exe || exe->empty()) return Fail(ErrIdentityUnknown);
  auto args = ArgsBefore(pid, deadline);
  if (!args || args->empty()) return Fail(ErrIdentityUnknown);
  ProcIdentity id;
  id.PID = pid;
  id.PPID = info->ppid;
  id.Exe = std::move(*exe);
  id.Args = std::move(*args);
  id.Started = Time::FromUnixMilli(info->start_ms);
  return id;
}

bool verified(const proc& kid) {
  if (kid.pid <= 0 || kid.created == 0) return false;
  auto info = ReadProcess(kid.pid);
  return info && !info->IsZombie() && info->start_ms == kid.created;
}

bool anyAlive(std::span<const proc> kids) {
  return std::any_of(kids.begin(), kids.end(), [](const proc& k) { return verified(k); });
}

bool groupOurs(int pgid, bool leader_running, std::span<const proc> kids) {
  if (leader_running) return true;
  for (const proc& k : kids) {
    if (k.pid <= 0 || k.created == 0) continue;
    auto info = ReadProcess(k.pid);
    if (info && !info->IsZombie() && info->start_ms == k.created && info->pgrp == pgid) return true;
  }
  return false;
}

Error killTree(int pgid, bool group_ours, std::span<const proc> kids) {
  std::vector<Error> errs;
  if (group_ours && pgid > 0 && ::kill(-pgid, SIGKILL) != 0 && errno != ESRCH) {
    errs.push_back(SyscallError("kill", errno));
  }
  for (const proc& k : kids) {
    if (k.pid <= 0) continue;
    // With a pidfd taken before the check, the signal reaches the process
    // that was checked even if the pid is reused in between.
    auto pidfd = PidfdOpen(k.pid);
    if (!verified(k)) continue;
    Error err;
    if (pidfd) {
      err = PidfdSendSignal(pidfd->get(), SIGKILL);
    } else if (::kill(k.pid, SIGKILL) != 0) {
      err = SyscallError("kill", errno);
    }
    if (err && ErrnoOf(err) != ESRCH) errs.push_back(err);
  }
  return Join(errs);
}

}  // namespace keplo::ptyx
