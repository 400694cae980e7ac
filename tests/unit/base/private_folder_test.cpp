/*
 * Checks the two halves of the helper header with tables of cases: picking the user's
 * configuration folder from two given values, and making folders with the right mode. The first
 * half needs no setup, since the values arrive as arguments and the process environment is not
 * touched. The second half works on real folders, a file and a link in a temporary directory, and
 * reads the modes back through a small stat helper. Its rows run in order on the same tree, so a
 * later row can meet what an earlier one made.
 */
#include "base/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

TEST(UserConfigFolder, XdgElseHomeAndNeverARelativePath) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* folder;  // nullptr: refused with error
    const char* error;
  } cases[] = {
      {"/cfg", "/home/op", "/cfg", nullptr},
      {"/cfg", "", "/cfg", nullptr},
      {"", "/home/op", "/home/op/.config", nullptr},
      {"rel/dir", "/home/op", nullptr, "path in $XDG_CONFIG_HOME is relative"},
      {"", "home/op", nullptr, "path in $HOME is relative"},
      {"", "", nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg) + " | " + c.home);
    auto got = userConfigFolder(c.xdg, c.home);
    if (c.folder != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), c.folder);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Keeps the setuid, setgid and sticky bits as well as the permissions. A path that cannot be
// examined gives 0, a mode no succeeding row expects, so a missing folder fails the comparison.
// stat follows links.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Both ways of making a folder: what each creates, and what each does with
// folders that exist already.
TEST(PrivateFolder, CreatesForTheOwnerAloneAndNarrowsOnlyItsOwn) {
  test::TempDir tmp;
  const std::string shared = tmp.file("shared");
  const std::string openToAll = tmp.file("openToAll");
  const std::string linked = tmp.file("linked");
  // mkdir's mode is cut by the umask, so chmod sets the exact one afterwards. With a umask of 077,
  // mkdir alone would turn 0755 into 0700, and the row for openToAll would pass without anything
  // being narrowed.
  for (const auto& [dir, mode] : {std::pair{shared, 0755}, {openToAll, 0755}, {linked, 0750}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  }
  std::ofstream(tmp.file("file")) << "x";
  ASSERT_EQ(::symlink(linked.c_str(), tmp.file("link").c_str()), 0);

  using Make = Error (*)(const std::string&);
  struct Case {
    const char* name;
    Make make;
    std::string dir;
    const char* error;    // nullptr: succeeds
    std::string checked;  // a folder whose mode is then expected
    unsigned mode;
  } cases[] = {
      // Missing ancestors are made 0700; an existing one is left as it is.
      {"new", makeFolder, shared + "/a/b", nullptr, shared + "/a", 0700},
      {"new", makeFolder, shared + "/a/b", nullptr, shared, 0755},
      {"existing", makeFolder, shared, nullptr, shared, 0755},
      {"private new", makePrivateFolder, shared + "/p/q", nullptr, shared + "/p/q", 0700},
      {"private existing", makePrivateFolder, openToAll, nullptr, openToAll, 0700},
      {"file on the way", makeFolder, tmp.file("file") + "/x", "not a directory", "", 0},
      {"file in place", makePrivateFolder, tmp.file("file"), "not a directory", "", 0},
      // A link to a folder is followed: the folder it names is narrowed.
      {"private through a link", makePrivateFolder, tmp.file("link"), nullptr, linked, 0700},
  };
  // The first row makes shared/a/b and the second asks for it again, so making a folder that
  // exists must succeed too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.make(c.dir);
    if (c.error != nullptr) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
      // The text must begin with the path that stood in the way. For the request file/x that is
      // file itself, not the longer path asked for.
      EXPECT_EQ(e.text().rfind("mkdir " + tmp.file("file") + ":", 0), 0U) << e.text();
      continue;
    }
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(modeOf(c.checked), c.mode) << c.checked;
  }
}

}  // namespace
}  // namespace velmora
