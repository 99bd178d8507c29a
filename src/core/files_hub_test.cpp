// The page's project files in the running hub: the real file service over a
// project folder, the tree watch started once per project, "file:changed"
// from writes and from the watcher, and the error codes the page gets.
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/files/service.h"
#include "core/hubtest.h"

namespace keplo::core {
namespace {

namespace fs = std::filesystem;

class FilesHubTest : public testing::HubFixture {
 protected:
  std::string addProject(const std::string& path) {
    fs::create_directories(path);
    Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = path, .Source = "discovered"});
    EXPECT_OK(p);
    return p ? p->ID : "";
  }
  std::vector<std::string> changed() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : em_->Events()) {
      if (name == "file:changed") out.push_back(payload);
    }
    return out;
  }
  bool waitChanged(const std::string& payload) {
    for (int i = 0; i < 500; ++i) {
      for (const std::string& c : changed()) {
        if (c == payload) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(FilesHubTest, ReadWriteAndWatch) {
  Options o = Base();
  o.services.files = [](const GitDeps& d) { return files::NewHubFiles(d.gitPath, d.env); };
  Start(std::move(o));
  const std::string root = fs::canonical(dir_.path()).string() + "/proj";
  const std::string id = addProject(root);
  ASSERT_OK(WriteFileAtomic(root + "/main.go", "package main\n", 0644));

  EXPECT_EQ(Call("ListDir", "[\"" + id + "\",\"\",false]"),
            R"([{"name":"main.go","path":"main.go","dir":false,"size":13,"ignored":false,"changed":false,)"
            R"("outside":false,"readOnly":false}])");
  std::string read = Call("ReadFile", "[\"" + id + "\",\"main.go\"]");
  const std::string hash = "\"hash\":\"";
  ASSERT_NE(read.find(hash), std::string::npos) << read;
  const std::string h = read.substr(read.find(hash) + hash.size(), 64);
  EXPECT_NE(read.find("\"text\":\"package main\\n\""), std::string::npos) << read;
  EXPECT_NE(read.find("\"language\":\"go\""), std::string::npos) << read;

  // A stale hash is a conflict and sends nothing; a fresh one writes and
  // sends one "file:changed" from the call.
  em_->Clear();
  EXPECT_EQ(Call("WriteFile", "[\"" + id + "\",\"main.go\",\"x\",\"" + std::string(64, '0') + "\"]"),
            "error: conflict: files: file changed on disk");
  EXPECT_TRUE(changed().empty());
  std::string wrote = Call("WriteFile", "[\"" + id + "\",\"main.go\",\"package x\\n\",\"" + h + "\"]");
  EXPECT_NE(wrote.find("\"path\":\"main.go\""), std::string::npos) << wrote;
  ASSERT_FALSE(changed().empty());
  EXPECT_EQ(changed()[0], "{\"projectId\":\"" + id + "\",\"path\":\"main.go\"}");

  // The watch started by the listing reports outside changes.
  ASSERT_OK(WriteFileAtomic(root + "/other.txt", "o", 0644));
  EXPECT_TRUE(waitChanged("{\"projectId\":\"" + id + "\",\"path\":\"other.txt\"}"));

  // The codes the page gets.
  EXPECT_EQ(Call("ReadFile", "[\"" + id + "\",\"../x\"]"), "error: invalid_argument: files: path is outside the project root");
  EXPECT_EQ(Call("ListDir", "[\"" + id + "\",\"main.go\",false]"), "error: invalid_argument: files: not a directory");
  EXPECT_TRUE(Call("ReadFile", "[\"" + id + "\",\"none.txt\"]").starts_with("error: not_found: ")) ;
}

TEST_F(FilesHubTest, OneWatchPerProject) {
  std::atomic<int> watches{0};
  fakes_.files->onWatch = [&](const Context&, std::string_view, std::function<void(std::string_view)>)
      -> Result<std::function<void()>> {
    watches.fetch_add(1);
    return std::function<void()>([] {});
  };
  fakes_.files->onListDir = [](const Context&, std::string_view, std::string_view, bool,
                               const std::set<std::string>&) -> Result<std::vector<contract::FileEntry>> {
    return std::vector<contract::FileEntry>{};
  };
  fakes_.files->onWriteFile = [](const Context&, std::string_view, std::string_view rel, std::string_view,
                                 std::string_view) -> Result<contract::FileContent> {
    return contract::FileContent{.path = std::string(rel)};
  };
  Start();
  const std::string a = addProject(dir_.Join("a"));
  const std::string b = addProject(dir_.Join("b"));
  EXPECT_EQ(Call("WriteFile", "[\"" + b + "\",\"f\",\"x\",\"\"]").substr(0, 10), "{\"path\":\"f");
  EXPECT_EQ(watches.load(), 0);
  EXPECT_EQ(Call("ListDir", "[\"" + a + "\",\"\",false]"), "[]");
  EXPECT_EQ(Call("ListDir", "[\"" + a + "\",\"\",false]"), "[]");
  EXPECT_EQ(watches.load(), 1);
  EXPECT_EQ(Call("ListDir", "[\"nope\",\"\",false]").substr(0, 17), "error: not_found:");
}

}  // namespace
}  // namespace keplo::core
