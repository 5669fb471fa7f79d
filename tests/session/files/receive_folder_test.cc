// The receive folder: the user's choice when usable, else the XDG download folder.
#include "session/files/receive_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::TempDir;

EnvironmentLookup FakeEnvironment(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ReceiveFolderTest, DownloadFolderFollowsUserDirsLikeXdgUserDir) {
  const struct {
    std::string userDirs;  // content of user-dirs.dirs; "-" for no file
    std::string expected;  // with @ for the home folder
  } cases[] = {
      {"-", "@/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "@/Téléchargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "@/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", "@/Downloads"},
      {"XDG_DOWNLOAD_DIR=relative/dl\n", "@/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"dl\"\n", "@/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "@/b"},
  };
  for (const auto& c : cases) {
    TempDir home;
    TempDir config;
    if (c.userDirs != "-") config.write("user-dirs.dirs", c.userDirs);
    std::string expected = c.expected;
    if (expected[0] == '@') expected = home.path() + expected.substr(1);
    EXPECT_EQ(DefaultDownloadFolder(FakeEnvironment({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config.path()}})),
              expected)
        << c.userDirs;
  }
}

TEST(ReceiveFolderTest, ConfigFolderDefaultsToDotConfig) {
  TempDir home;
  ::mkdir(home.file(".config").c_str(), 0700);
  home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Down\"\n");
  EXPECT_EQ(DefaultDownloadFolder(FakeEnvironment({{"HOME", home.path()}})), home.path() + "/Down");
  EXPECT_EQ(DefaultDownloadFolder(FakeEnvironment({{"HOME", home.path()}, {"XDG_CONFIG_HOME", "relative"}})),
            home.path() + "/Down");
}

TEST(ReceiveFolderTest, ChosenFolderOnlyWhenItIsAWritableFolder) {
  TempDir home;
  const auto env = FakeEnvironment({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.file("none")}});
  const std::string fallback = home.path() + "/Downloads";
  ::mkdir(home.file("chosen").c_str(), 0700);
  ::mkdir(home.file("locked").c_str(), 0500);
  home.write("plain", "x");
  EXPECT_EQ(ReceiveDirectory(home.file("chosen") + "/", env), home.file("chosen"));
  EXPECT_EQ(ReceiveDirectory("", env), fallback);
  EXPECT_EQ(ReceiveDirectory(home.file("missing"), env), fallback);
  EXPECT_EQ(ReceiveDirectory(home.file("plain"), env), fallback);
  if (::geteuid() != 0) {
    EXPECT_EQ(ReceiveDirectory(home.file("locked"), env), fallback);
  }
  EXPECT_EQ(ReceiveDirectoryMenuTitle(home.file("chosen")), "接收文件保存到:chosen…");
  EXPECT_EQ(ReceiveDirectoryMenuTitle(""), "接收文件保存到:下载(默认)…");
  EXPECT_EQ(TildePath(home.file("chosen/a.txt"), env), "~/chosen/a.txt");
  EXPECT_EQ(TildePath("/elsewhere/a.txt", env), "/elsewhere/a.txt");
  EXPECT_EQ(TildePath(home.path() + "x/a", env), home.path() + "x/a");
}

}  // namespace
}  // namespace kestov
