#include "filenames/words.h"

#include <utf8proc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace keplo::filenames {

namespace {

constexpr int kPublishEvery = 5000;
constexpr int kReaders = 4;

bool wordAsciiPart(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$'; }

// The code point at s[i] and its width; width 1 and -1 for an invalid byte.
std::pair<int32_t, size_t> wordDecode(std::string_view s, size_t i) {
  utf8proc_int32_t cp = -1;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

bool wordLetterOrDigit(int32_t cp) {
  if (cp < 0) return false;
  const utf8proc_category_t c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO || c == UTF8PROC_CATEGORY_ND;
}

// A file that is read below the root and is not inside .git or node_modules.
bool wordSkipped(std::string_view p) {
  return inGitDir(p) || p == "node_modules" || p.starts_with("node_modules/") ||
         p.find("/node_modules/") != std::string_view::npos;
}

// A closable queue of bounded capacity.
template <class T>
class WordQueue {
 public:
  explicit WordQueue(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}
  bool Push(T v, const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < cap_ || closed_ || ctx.IsDone(); });
    if (closed_ || ctx.IsDone()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Wake() {
    { std::lock_guard<std::mutex> lk(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace

std::unordered_map<std::string, uint32_t> CountWords(std::string_view data) {
  std::unordered_map<std::string, uint32_t> out;
  size_t i = 0;
  while (i < data.size()) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x80 && !wordAsciiPart(c)) {
      ++i;
      continue;
    }
    const size_t start = i;
    if (c >= 0x80) {
      auto [cp, w] = wordDecode(data, i);
      if (!wordLetterOrDigit(cp)) {
        i += w;
        continue;
      }
      i += w;
    } else {
      ++i;
    }
    while (i < data.size()) {
      const auto d = static_cast<unsigned char>(data[i]);
      if (d < 0x80) {
        if (!wordAsciiPart(d)) break;
        ++i;
        continue;
      }
      auto [cp, w] = wordDecode(data, i);
      if (!wordLetterOrDigit(cp)) break;
      i += w;
    }
    const size_t len = i - start;
    if (!std::isdigit(c) && len >= 3 && len <= 64) ++out[std::string(data.substr(start, len))];
  }
  return out;
}

WordIndex::WordIndex(Lister lister, const Clock* clock, std::string root, WordOptions opt)
    : lister_(std::move(lister)), clock_(clock), root_(std::move(root)), opt_(opt) {
  if (opt_.TopN <= 0) opt_.TopN = 20000;
  if (opt_.MaxFiles <= 0) opt_.MaxFiles = 50000;
  if (opt_.MaxBytes <= 0) opt_.MaxBytes = 256LL << 20;
  if (opt_.MaxDistinct <= 0) opt_.MaxDistinct = 500000;
  if (opt_.Debounce <= Duration::zero()) opt_.Debounce = std::chrono::milliseconds(500);
  if (opt_.MaxFileSize <= 0) opt_.MaxFileSize = 1 << 20;
  std::atomic_store(&snap_, std::shared_ptr<const snapshot>(std::make_shared<snapshot>()));
}

WordIndex::~WordIndex() { Stop(); }

void WordIndex::Start(const Context& ctx) {
  std::lock_guard<std::mutex> lk(mu_);
  if (building_ || stopped_) return;
  startLocked(ctx);
}

std::shared_ptr<NameDone> WordIndex::Done() {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

void WordIndex::startLocked(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  cancel_ = cancel;
  building_ = true;
  done_ = std::make_shared<NameDone>();
  // The last build has ended (building_ was clear) and no longer takes mu_.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, c = ctx, done = done_] { build(c, done); });
}

void WordIndex::Stop() {
  std::shared_ptr<NameDone> done;
  {
    std::unique_lock<std::mutex> lk(mu_);
    stopped_ = true;
    cancel_();
    if (timerArmed_) {
      // A stopped timer's flush never runs; one that fired already counts
      // itself down.
      if (timer_.Stop()) --flushing_;
      timerArmed_ = false;
    }
    flushed_.wait(lk, [&] { return flushing_ == 0; });
    done = done_;
  }
  if (done) done->Wait();
  std::lock_guard<std::mutex> lk(mu_);
  if (worker_.joinable()) worker_.join();
}

std::pair<std::vector<std::string>, WordStats> WordIndex::Query(std::string_view prefix, int n) const {
  std::shared_ptr<const snapshot> s = std::atomic_load(&snap_);
  const std::string lower = ToLower(prefix);
  std::vector<std::string> out;
  out.reserve(std::min(n, 64));
  for (const ranked& r : s->words) {
    if (static_cast<int>(out.size()) >= n) break;
    if (r.lower.starts_with(lower) && r.word != prefix) out.push_back(r.word);
  }
  return {out, s->stats};
}

void WordIndex::Changed(const std::string& rel) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return;
  if (rel.empty()) {
    rebuild_ = true;
  } else {
    dirty_.insert(rel);
  }
  if (!timerArmed_) armLocked();
}

void WordIndex::armLocked() {
  timerArmed_ = true;
  ++flushing_;  // held by the armed timer until its flush ends or it is stopped
  timer_ = clock_->AfterFunc(opt_.Debounce, [this] { flush(); });
}

void WordIndex::flush() {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lk(mu_);
    timerArmed_ = false;
    auto release = [&] {
      --flushing_;
      flushed_.notify_all();
    };
    if (stopped_) return release();
    if (building_) {
      armLocked();
      return release();
    }
    if (rebuild_) {
      rebuild_ = false;
      dirty_.clear();
      ids_.clear();
      words_.clear();
      counts_.clear();
      perFile_.clear();
      truncated_ = false;
      startLocked(Context());
      return release();
    }
    paths.assign(dirty_.begin(), dirty_.end());  // sorted by bytes
    dirty_.clear();
  }
  refresh(std::move(paths));
  std::lock_guard<std::mutex> lk(mu_);
  --flushing_;
  flushed_.notify_all();
}

std::optional<std::pair<std::unordered_map<std::string, uint32_t>, int64_t>> WordIndex::readFile(
    const std::string& realRoot, const std::string& rel) const {
  if (!cleanRel(rel)) return std::nullopt;
  // The file must stay below the root, links included.
  char* real = ::realpath(path::Join(realRoot, rel).c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  const std::string resolved(real);
  std::free(real);
  if (!pathWithin(resolved, realRoot) || resolved == realRoot) return std::nullopt;
  Result<UniqueFd> fd = OpenRegular(resolved);
  if (!fd) return std::nullopt;
  Result<FileInfo> st = Fstat(fd->get());
  if (!st || st->size > opt_.MaxFileSize) return std::nullopt;
  std::string data(static_cast<size_t>(opt_.MaxFileSize) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    Result<size_t> n = ReadAt(fd->get(), std::span<char>(data.data() + got, data.size() - got),
                              static_cast<int64_t>(got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > static_cast<size_t>(opt_.MaxFileSize)) return std::nullopt;
  data.resize(got);
  if (std::string_view(data).substr(0, 8192).find('\0') != std::string_view::npos || !ValidUTF8(data)) {
    return std::nullopt;
  }
  return std::make_pair(CountWords(data), static_cast<int64_t>(got));
}

std::vector<std::string> WordIndex::list(const Context& ctx, const std::string& realRoot, bool& failed) const {
  std::vector<std::string> out;
  failed = false;
  if (!lister_.git.Path.empty()) {
    worktrees::GitOutput r = lister_.git.runWithin(
        ctx, realRoot,
        {"-c", "core.quotepath=false", "-c", "core.fsmonitor=false", "-c", "gc.auto=0", "-c",
         "maintenance.auto=false", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--deduplicate"},
        std::chrono::seconds(30));
    if (!r.err) {
      size_t pos = 0;
      while (pos < r.out.size()) {
        size_t nul = r.out.find('\0', pos);
        if (nul == std::string::npos) nul = r.out.size();
        std::string p = r.out.substr(pos, nul - pos);
        if (!p.empty() && cleanRel(p) && !wordSkipped(p)) out.push_back(std::move(p));
        pos = nul + 1;
      }
      return out;
    }
  }
  if (ctx.IsDone()) {
    failed = true;
    return out;
  }
  // The walk: depth first, names in order, links not followed, .git and
  // node_modules not entered.
  std::function<bool(const std::string&)> walk = [&](const std::string& rel) {
    if (ctx.IsDone()) return false;
    Result<std::vector<DirEntry>> es = ReadDir(rel.empty() ? realRoot : path::Join(realRoot, rel));
    if (!es) return true;
    std::vector<DirEntry> sorted = *es;
    std::sort(sorted.begin(), sorted.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& e : sorted) {
      const std::string p = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == FileType::kDir) {
        if (e.name == ".git" || e.name == "node_modules") continue;
        if (!walk(p)) return false;
      } else if (e.type == FileType::kRegular) {
        out.push_back(p);
        if (static_cast<int>(out.size()) > opt_.MaxFiles) return false;
      }
    }
    return true;
  };
  walk("");
  if (ctx.IsDone()) failed = true;
  return out;
}

void WordIndex::build(Context ctx, std::shared_ptr<NameDone> done) {
  const std::string realRoot = realRootOf(root_);
  Result<FileInfo> st = Stat(realRoot);
  if (st && st->IsDir()) {
    bool failed = false;
    std::vector<std::string> paths = list(ctx, realRoot, failed);
    if (!(failed && ctx.IsDone())) {
      if (static_cast<int>(paths.size()) > opt_.MaxFiles) {
        paths.resize(static_cast<size_t>(opt_.MaxFiles));
        std::lock_guard<std::mutex> lk(mu_);
        truncated_ = true;
      }
      struct result {
        std::string rel;
        std::unordered_map<std::string, uint32_t> counts;
      };
      WordQueue<std::string> feed(1);
      WordQueue<result> results(4);
      std::atomic<int64_t> budget{opt_.MaxBytes};
      CancelRegistration wake = ctx.OnCancel([&] { feed.Wake(); results.Wake(); });
      std::thread feeder([&] {
        for (const std::string& p : paths) {
          if (!feed.Push(p, ctx)) break;
        }
        feed.Close();
      });
      std::vector<std::thread> readers;
      for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
          while (std::optional<std::string> p = feed.Pop()) {
            if (budget.load() <= 0 || ctx.IsDone()) continue;
            auto got = readFile(realRoot, *p);
            if (!got) continue;
            budget -= got->second;
            results.Push(result{*p, std::move(got->first)}, Context());
          }
        });
      }
      std::thread closer([&] {
        for (std::thread& r : readers) r.join();
        results.Close();
      });
      int n = 0;
      while (std::optional<result> r = results.Pop()) {
        std::lock_guard<std::mutex> lk(mu_);
        setFileLocked(r->rel, r->counts);
        if (++n % kPublishEvery == 0) publishLocked("building");
      }
      feeder.join();
      closer.join();
      if (budget.load() <= 0) {
        std::lock_guard<std::mutex> lk(mu_);
        truncated_ = true;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    building_ = false;
    publishLocked("ready");
  }
  done->Close();
}

void WordIndex::removeLocked(const std::string& rel) {
  auto drop = [&](std::map<std::string, std::vector<wordCount>>::iterator it) {
    for (const wordCount& wc : it->second) counts_[wc.id] -= wc.n;
    return perFile_.erase(it);
  };
  if (auto it = perFile_.find(rel); it != perFile_.end()) drop(it);
  const std::string below = rel + "/";
  for (auto it = perFile_.lower_bound(below); it != perFile_.end() && it->first.starts_with(below);) it = drop(it);
}

void WordIndex::setFileLocked(const std::string& rel, const std::unordered_map<std::string, uint32_t>& counts) {
  if (auto it = perFile_.find(rel); it != perFile_.end()) {
    for (const wordCount& wc : it->second) counts_[wc.id] -= wc.n;
    perFile_.erase(it);
  }
  std::vector<wordCount> list;
  list.reserve(counts.size());
  for (const auto& [word, n] : counts) {
    uint32_t id;
    if (auto it = ids_.find(word); it != ids_.end()) {
      id = it->second;
    } else {
      if (static_cast<int>(words_.size()) >= opt_.MaxDistinct) {
        truncated_ = true;
        continue;
      }
      id = static_cast<uint32_t>(words_.size());
      ids_.emplace(word, id);
      words_.push_back(word);
      counts_.push_back(0);
    }
    counts_[id] += n;
    list.push_back({id, n});
  }
  perFile_[rel] = std::move(list);
}

void WordIndex::publishLocked(const char* state) {
  std::vector<uint32_t> live;
  for (uint32_t id = 0; id < counts_.size(); ++id) {
    if (counts_[id] > 0) live.push_back(id);
  }
  std::sort(live.begin(), live.end(), [&](uint32_t a, uint32_t b) {
    if (counts_[a] != counts_[b]) return counts_[a] > counts_[b];
    return words_[a] < words_[b];
  });
  if (static_cast<int>(live.size()) > opt_.TopN) live.resize(static_cast<size_t>(opt_.TopN));
  auto s = std::make_shared<snapshot>();
  s->words.reserve(live.size());
  for (uint32_t id : live) s->words.push_back({words_[id], ToLower(words_[id])});
  s->stats = WordStats{.State = state, .Files = static_cast<int>(perFile_.size()), .Truncated = truncated_};
  std::atomic_store(&snap_, std::shared_ptr<const snapshot>(std::move(s)));
}

void WordIndex::refresh(std::vector<std::string> paths) {
  const std::string realRoot = realRootOf(root_);
  Result<FileInfo> st = Stat(realRoot);
  if (!st || !st->IsDir()) return;
  const std::set<std::string> ignored = checkIgnore(Context(), lister_, realRoot, paths);
  std::vector<std::optional<std::unordered_map<std::string, uint32_t>>> got;
  got.reserve(paths.size());
  for (const std::string& p : paths) {
    if (ignored.count(p) || wordSkipped(p)) {
      got.emplace_back();
      continue;
    }
    auto r = readFile(realRoot, p);
    got.emplace_back(r ? std::optional(std::move(r->first)) : std::nullopt);
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_ || building_) return;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (got[i]) {
      setFileLocked(paths[i], *got[i]);
    } else {
      removeLocked(paths[i]);
    }
  }
  publishLocked("ready");
}

}  // namespace keplo::filenames
