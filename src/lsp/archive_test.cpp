// Unpacking archives built at test time with libarchive's writer: unsafe
// names, links, devices, the cap, repeated names, modes and the single-file
// kinds.
#include "lsp/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "lsp/installer.h"

namespace keplo::lsp {
namespace {

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;
  std::string link;      // a symbolic link's target
  std::string hardlink;  // a hard link's target
};

enum class Form { TarGz, PlainTar, Zip, Gz };

// Writes the entries in the form to path.
void writeArchive(const std::string& path, Form form, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  switch (form) {
    case Form::TarGz:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_gzip(a);
      break;
    case Form::PlainTar:
      archive_write_set_format_pax_restricted(a);
      break;
    case Form::Zip:
      archive_write_set_format_zip(a);
      break;
    case Form::Gz:
      archive_write_set_format_raw(a);
      archive_write_add_filter_gzip(a);
      break;
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    if (!e.link.empty()) archive_entry_set_symlink(ae, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
    archive_entry_set_size(ae, e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(ae);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

class ArchiveTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) { return tmp_.path() + "/" + name; }
  // A fresh target folder.
  std::string target() {
    const std::string t = tmp_.path() + "/out" + std::to_string(++n_);
    EXPECT_TRUE(MkdirAll(t, 0755));
    return t;
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (Result<std::vector<DirEntry>> es = ReadDir(dir)) {
      for (const DirEntry& e : *es) out.push_back(e.name);
    }
    return out;
  }
  mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  ScopedTempDir tmp_{"lsp-archive-"};
  int n_ = 0;
};

TEST_F(ArchiveTest, UnsafeNamesAreRefused) {
  for (const std::string& name : std::vector<std::string>{"../evil", "/etc/x", "a/../../b", "a\\b", "C:x", "bin//tool", "a/./b", ".."}) {
    for (Form form : {Form::TarGz, Form::Zip}) {
      const std::string f = file("names");
      writeArchive(f, form, {{.name = name, .data = "x"}});
      const std::string t = target();
      Extracted r = extract(f, t, form == Form::Zip ? "zip" : "tar.gz", "", 100, false);
      if (form == Form::Zip && name == "a\\b") {
        // libarchive's zip reader reads a backslash as the separator DOS
        // tools wrote: the entry is a/b, inside the target.
        EXPECT_FALSE(r.err) << r.err.message();
        EXPECT_TRUE(ReadFile(t + "/a/b").has_value());
        continue;
      }
      ASSERT_TRUE(r.err) << name;
      EXPECT_TRUE(Is(r.err, ErrUnsafeArchive)) << name;
      EXPECT_EQ(r.err.message(), "lsp: unsafe archive: entry " + Quote(name)) << name;
      EXPECT_TRUE(names(t).empty()) << name;
      EXPECT_EQ(r.bytes, 0);
    }
  }
  // A backslash that a zip reader turns into a slash still cannot climb out.
  const std::string f = file("dos.zip");
  writeArchive(f, Form::Zip, {{.name = "..\\evil", .data = "x"}});
  EXPECT_TRUE(Is(extract(f, target(), "zip", "", 100, false).err, ErrUnsafeArchive));
  EXPECT_EQ(*safeJoin("/t", "./"), "/t");
  EXPECT_EQ(*safeJoin("/t", "bin/"), "/t/bin");
  EXPECT_EQ(*safeJoin("/t", "./bin/tool"), "/t/bin/tool");
}

TEST_F(ArchiveTest, FilesFoldersAndModes) {
  const std::string f = file("ok.tar.gz");
  writeArchive(f, Form::TarGz,
               {{.name = "./bin/", .type = AE_IFDIR, .perm = 0700},
                {.name = "./bin/tool", .perm = 04755, .data = "#!/bin/sh\n"},
                {.name = "share/secret", .perm = 0000, .data = "s"}});
  const std::string t = target();
  Extracted r = extract(f, t, "tar.gz", "", 11, false);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.bytes, 11);
  EXPECT_EQ(*ReadFile(t + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(t + "/bin/tool"), 0755u);
  EXPECT_EQ(modeOf(t + "/share/secret"), 0600u);
  EXPECT_EQ(modeOf(t + "/share"), 0755u);
  // Exactly the cap passes; one byte more fails, leaving the partial file.
  const std::string t2 = target();
  r = extract(f, t2, "tar.gz", "", 10, false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "lsp: unsafe archive: unpacks to more than expected");
  EXPECT_EQ(r.bytes, 11);
}

TEST_F(ArchiveTest, LinksDevicesAndRepeats) {
  struct Case {
    std::string name;
    Form form;
    std::vector<Entry> entries;
    bool links;
    std::string want;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"tar symlink", Form::TarGz, {{.name = "bin/npm", .type = AE_IFLNK, .link = "../lib/npm"}}, false,
       "lsp: unsafe archive: bin/npm is not a regular file"},
      {"tar symlink skipped", Form::TarGz,
       {{.name = "bin/npm", .type = AE_IFLNK, .link = "../lib/npm"}, {.name = "bin/node", .data = "n"}}, true, ""},
      {"tar symlink with a bad name", Form::TarGz, {{.name = "../npm", .type = AE_IFLNK, .link = "x"}}, true,
       "lsp: unsafe archive: entry \"../npm\""},
      {"tar hard link", Form::TarGz, {{.name = "a", .data = "a"}, {.name = "b", .hardlink = "a"}}, false,
       "lsp: unsafe archive: b is not a regular file"},
      {"character device even with links", Form::TarGz, {{.name = "dev/null", .type = AE_IFCHR}}, true,
       "lsp: unsafe archive: dev/null is not a regular file"},
      {"named pipe", Form::TarGz, {{.name = "fifo", .type = AE_IFIFO}}, true,
       "lsp: unsafe archive: fifo is not a regular file"},
      {"zip symlink", Form::Zip, {{.name = "bin/npm", .type = AE_IFLNK, .link = "../lib/npm"}}, false,
       "lsp: unsafe archive: bin/npm is not a regular file"},
      {"zip symlink skipped", Form::Zip,
       {{.name = "bin/npm", .type = AE_IFLNK, .link = "x"}, {.name = "bin/node", .data = "n"}}, true, ""},
      {"repeated name", Form::TarGz, {{.name = "a", .data = "1"}, {.name = "./a", .data = "2"}}, false,
       "open " },
      {"a file where a folder was made", Form::Zip, {{.name = "a/b", .data = "1"}, {.name = "a", .data = "2"}},
       false, "open "},
  };
  for (const Case& c : cases) {
    const std::string f = file("case");
    writeArchive(f, c.form, c.entries);
    const std::string t = target();
    Extracted r = extract(f, t, c.form == Form::Zip ? "zip" : "tar.gz", "", 1000, c.links);
    if (c.want.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      EXPECT_EQ(names(t + "/bin"), std::vector<std::string>{"node"}) << c.name;
      continue;
    }
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.message().substr(0, c.want.size()), c.want) << c.name << ": " << r.err.message();
  }
}

TEST_F(ArchiveTest, SingleFilesAndKinds) {
  const std::string gz = file("server.gz");
  writeArchive(gz, Form::Gz, {{.name = "data", .data = "ELF..."}});
  std::string t = target();
  Extracted r = extract(gz, t, "gz", "bin/server", 6, false);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(*ReadFile(t + "/bin/server"), "ELF...");
  EXPECT_EQ(modeOf(t + "/bin"), 0755u);
  EXPECT_EQ(modeOf(t + "/bin/server"), 0755u);
  EXPECT_TRUE(extract(gz, target(), "gz", "bin/server", 5, false).err);

  // A file that is not gzip is not read as "gz" or "tar.gz".
  const std::string plain = file("plain");
  ASSERT_FALSE(WriteFileAtomic(plain, "just bytes", 0644));
  EXPECT_TRUE(extract(plain, target(), "gz", "server", 100, false).err);
  const std::string tar = file("plain.tar");
  writeArchive(tar, Form::PlainTar, {{.name = "a", .data = "a"}});
  r = extract(tar, t = target(), "tar.gz", "", 100, false);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(names(t).empty());

  r = extract(plain, t = target(), "none", "server", 100, false);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.bytes, 10);
  EXPECT_EQ(modeOf(t + "/server"), 0755u);
  r = extract(plain, target(), "none", "../server", 100, false);
  EXPECT_EQ(r.err.message(), "lsp: unsafe archive: entry \"../server\"");
  r = extract(plain, target(), "none", "", 100, false);
  EXPECT_EQ(r.err.message(), "lsp: unsafe archive: empty entry name");

  EXPECT_EQ(extract(plain, target(), "rar", "server", 100, false).err.message(), "lsp: unknown archive \"rar\"");
  r = extract(file("missing"), target(), "none", "server", 100, false);
  EXPECT_TRUE(IsNotExist(r.err)) << r.err.message();
}

}  // namespace
}  // namespace keplo::lsp
