// Installing a language server: the checked download, the Go build, the
// swap of the version folder and the record.
//
// The download client is the package's own libcurl handle: redirects are
// followed here, one request at a time, so that only https addresses are
// followed and at most 10 requests are made, and every request of an
// install shares one 10-minute limit.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "lsp/archive.h"
#include "lsp/helpers.h"
#include "lsp/installer.h"
#include "proctree/proctree.h"

namespace keplo::lsp {

namespace {

constexpr int kMaxRequests = 10;
constexpr long kDownloadSeconds = 600;
constexpr size_t kDownloadPiece = 64 * 1024;
constexpr size_t kBuildErrKeep = 8192;

void installCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string installHost(std::string_view url) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  return u ? std::string(u->host()) : std::string(url);
}

bool installHttps(std::string_view url) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  return u && EqualFold(u->scheme(), "https") && !u->host().empty();
}

// One request's state, reached from libcurl's callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  int fd = -1;
  const Asset* asset = nullptr;
  const ProgressFunc* progress = nullptr;
  int status = 0;         // of the last status line
  std::string reason;     // its reason phrase; empty for HTTP/2
  int64_t count = 0;
  int lastPercent = -1;
  Sha256Hasher digest;
  Error err;              // why the body was cut short
  bool skipped = false;   // the body of an answer other than 200 was not read
};

size_t installOnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404".
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    int code = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    t->status = i == 3 ? code : 0;
    t->reason = std::string(TrimSpace(rest.substr(i)));
  }
  return size * n;
}

size_t installOnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->status != 200) {
    // A redirect's or an error's body is never read.
    t->skipped = true;
    return 0;
  }
  const int64_t total = t->asset->Size;
  if (t->count + static_cast<int64_t>(len) > total) {
    t->err = Errorf("%w: the download is larger than the registry says", ErrChecksum);
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    const ssize_t w = ::write(t->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->err = SyscallError("write", errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t->digest.Update(std::string_view(data, len));
  t->count += static_cast<int64_t>(len);
  const int percent = static_cast<int>(t->count * 100 / total);
  if (percent != t->lastPercent) {
    t->lastPercent = percent;
    if (*t->progress) (*t->progress)(t->count, total);
  }
  return len;
}

int installOnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->IsDone() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// "404 Not Found": the status line's code and reason, the reason made up
// from the code when the answer had none (HTTP/2).
std::string installStatusLine(int status, const std::string& reason) {
  std::string r = reason;
  if (r.empty()) r = std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
  return r.empty() || r == "<unknown-status>" ? std::to_string(status) : std::to_string(status) + " " + r;
}

// The build's environment: the installer's without the settings that turn
// off checksum verification or move the build, then GOBIN, GOTOOLCHAIN and
// GOFLAGS of its own.
std::vector<std::string> installGoEnv(const std::vector<std::string>& env, const std::string& staging) {
  static constexpr std::string_view kDropped[] = {"GOFLAGS",      "GOINSECURE", "GONOSUMDB", "GONOSUMCHECK",
                                                  "GOBIN",        "GOTOOLCHAIN", "GOWORK",   "GOPRIVATE",
                                                  "GONOPROXY"};
  std::vector<std::string> out;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    const std::string name = ToUpperASCII(std::string_view(e).substr(0, eq));
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(e).substr(eq + 1);
    bool drop = name == "GOSUMDB" && value == "off";
    for (std::string_view d : kDropped) drop = drop || name == d;
    if (!drop) out.push_back(e);
  }
  out.push_back("GOBIN=" + staging);
  out.push_back("GOTOOLCHAIN=local");
  out.push_back("GOFLAGS=-mod=mod");
  return out;
}

}  // namespace

Error Installer::download(const Context& ctx, int fd, const ProgressFunc& progress, const Asset& asset) {
  installCurlInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Errorf("lsp: download: cannot start the HTTP client");
  CURL* c = curl.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDownloadSeconds);
  std::string url = asset.URL;
  if (!installHttps(url)) return Errorf("lsp: download: %q is not an https address", url);
  for (int request = 1;; ++request) {
    Transfer t;
    t.ctx = &ctx;
    t.fd = fd;
    t.asset = &asset;
    t.progress = &progress;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Keplo");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadPiece));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left)));
    if (!opts_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.CAFile.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, installOnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, installOnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, installOnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    if (t.err) return t.err;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.skipped)) {
      if (ctx.IsDone()) return Errorf("lsp: download: %w", ctx.Err());
      return Errorf("lsp: download: %s", errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next != nullptr) {
        // The redirect rule: https only, and at most 10 requests in all.
        if (!installHttps(next)) return Errorf("lsp: download: %s: lsp: redirect to a non-https URL", next);
        if (request >= kMaxRequests) return Errorf("lsp: download: %s: lsp: too many redirects", next);
        url = next;
        continue;
      }
    }
    if (status != 200) {
      return Errorf("lsp: download: %s answered %s", installHost(url), installStatusLine(static_cast<int>(status), t.reason));
    }
    if (t.count != asset.Size) {
      return Errorf("%w: got %d bytes, the registry says %d", ErrChecksum, t.count, asset.Size);
    }
    const std::string sum = HexEncode(t.digest.Final());
    if (sum != asset.SHA256) return Errorf("%w: sha256 %s, the registry says %s", ErrChecksum, sum, asset.SHA256);
    if (progress) progress(asset.Size, asset.Size);
    return {};
  }
}

Result<Installer::Road> Installer::installDownload(const Context& ctx, const std::string& staging, bool links,
                                                   const ProgressFunc& progress, const Asset& asset) {
  const std::string tmpDir = path::Join(opts_.Dir, "tmp");
  std::string tmpl = path::Join(tmpDir, "download-XXXXXX");
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("create", tmpl, errno));
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } cleanup{tmpl};
  Error err = download(ctx, fd, progress, asset);
  const int closed = ::close(fd);
  if (err) return Fail(err);
  if (closed != 0) return Fail(PathError("close", tmpl, errno));
  const int64_t cap = asset.Unpacked + asset.Unpacked / 10 + 1048576;
  Extracted x = extract(tmpl, staging, asset.Archive, asset.Binary, cap, links);
  if (x.err) return Fail(x.err);
  const std::string program = path::Join(staging, asset.Binary);
  struct stat st{};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Errorf("lsp: the archive has no %s", asset.Binary));
  }
  if (::chmod(program.c_str(), (st.st_mode & 07777) | 0755) != 0) return Fail(PathError("chmod", program, errno));
  return Road{.binary = asset.Binary, .bytes = x.bytes};
}

BuildRun runBuild(const Context& ctx, std::vector<std::string> args, std::vector<std::string> env,
                  const std::string& dir) {
  BuildRun out;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    out.err = SyscallError("pipe", errno);
    return out;
  }
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  keplo::Command cmd;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.stdout_fd = devnull;
  cmd.stderr_fd = errPipe[1];
  Result<proctree::Tree> tree = proctree::Start(cmd);
  ::close(errPipe[1]);
  if (devnull >= 0) ::close(devnull);
  if (!tree) {
    ::close(errPipe[0]);
    out.err = tree.error();
    return out;
  }
  out.started = true;
  proctree::Tree running = *tree;
  // At the context's end the whole tree (the build and every program it
  // started) is killed, which also closes the error pipe.
  CancelRegistration killer = ctx.OnCancel([running] { (void)running.Kill(); });
  limitedBuffer errOut(kBuildErrKeep);
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(errPipe[0], buf, sizeof buf);
    if (got > 0) {
      errOut.Write(std::string_view(buf, static_cast<size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(errPipe[0]);
  const proctree::ExitStatus exit = running.Wait();
  killer.Remove();
  // A group member that outlived the build is not waited for.
  (void)running.Kill();
  out.code = exit.code;
  out.stderrTail = errOut.String();
  if (ctx.IsDone()) {
    out.err = ctx.Err();
  } else if (exit.err) {
    out.err = exit.err;
  }
  return out;
}

Result<Installer::Road> Installer::installGo(const Context& ctx, const std::string& staging,
                                             const ProgressFunc& progress, const Server& srv) {
  const std::vector<std::string> base = env();
  const std::string goPath = opts_.LookPath ? opts_.LookPath(base, "go") : std::string();
  if (goPath.empty()) return Fail(Errorf("%w: Go is not on the PATH", ErrMissingProgram));
  if (progress) progress(0, -1);
  BuildRun run = runBuild(ctx, {goPath, "install", srv.Module + "@" + srv.Version}, installGoEnv(base, staging),
                          staging);
  if (!run.started) return Fail(run.err);
  if (ctx.IsDone()) return Fail(ctx.Err());
  if (run.err || run.code != 0) {
    return Fail(Errorf("lsp: go install failed (exit %d): %s", run.code, lastLine(run.stderrTail)));
  }
  const size_t slash = srv.Module.rfind('/');
  const std::string name = slash == std::string::npos ? srv.Module : srv.Module.substr(slash + 1);
  Result<FileInfo> info = Stat(path::Join(staging, name));
  if (!info) return Fail(Errorf("lsp: go install wrote no %s", name));
  return Road{.binary = name, .bytes = info->size};
}

Error Installer::Install(const Context& ctx, std::string_view id, ProgressFunc progress) {
  auto [srv, found] = Registry().Server(id);
  if (!found) return ErrUnknownServer;
  auto [run, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (installing_.contains(id)) return ErrAlreadyInstalling;
    installing_[srv.ID] = [cancel] { cancel(); };
    progress_[srv.ID] = lsp::Progress{.Done = 0, .Total = -1};
    lastErr_.erase(srv.ID);
  }
  const ProgressFunc report = [this, key = srv.ID, progress](int64_t done, int64_t total) {
    {
      std::lock_guard lock(mu_);
      progress_[key] = lsp::Progress{.Done = done, .Total = total};
    }
    if (progress) progress(done, total);
  };
  std::string staging;
  Error err = [&]() -> Error {
    if (Result<std::vector<std::string>> made = MkdirAll(path::Join(opts_.Dir, "tmp"), 0700); !made) {
      return made.error();
    }
    if (srv.Source == kSourceNpm) return installNpm(run, report, srv);
    staging = path::Join(opts_.Dir, srv.ID, ".staging-" + randHex());
    if (Result<std::vector<std::string>> made = MkdirAll(staging, 0755); !made) {
      staging.clear();
      return made.error();
    }
    Result<Road> road = Fail(ErrUnknownServer);
    if (srv.Source == kSourceGo) {
      road = installGo(run, staging, report, srv);
    } else if (srv.Source == kSourceDownload || srv.Source == kSourceNode) {
      if (std::string why = Unsupported(srv); !why.empty()) return Errorf("%w: %s", ErrNotAvailable, why);
      road = installDownload(run, staging, srv.Source == kSourceNode, report, srv.Targets.at(opts_.Target));
    }
    if (!road) return road.error();
    std::lock_guard lock(mu_);
    auto& st = loadLocked();
    const Installed old = st.contains(srv.ID) ? st[srv.ID] : Installed{};
    const std::string dir = path::Join(srv.ID, srv.Version);
    if (Error moved = swapDir(staging, path::Join(opts_.Dir, dir))) return moved;
    staging.clear();
    Installed rec;
    rec.Version = srv.Version;
    rec.Dir = dir;
    rec.Binary = path::Join(dir, road->binary);
    rec.Bytes = road->bytes;
    rec.At = Now();
    rec.Previous = old.Dir == dir ? old.Previous : old.Dir;
    if (srv.Source != kSourceNode) {
      rec.Custom = old.Custom;
      rec.CustomVersion = old.CustomVersion;
    }
    st[srv.ID] = std::move(rec);
    return saveLocked();
  }();
  if (err && !staging.empty()) (void)RemoveAll(staging);
  // A cancellation (the derived context's own end) is not a failure to show.
  const Error ended = run.Err();
  const bool cancelled = err && ended && Is(err, ended);
  cancel();
  std::lock_guard lock(mu_);
  installing_.erase(srv.ID);
  progress_.erase(srv.ID);
  if (err && !cancelled) lastErr_[srv.ID] = err.message();
  return err;
}

}  // namespace keplo::lsp
