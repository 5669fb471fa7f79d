// The host's keyboard layouts on a real X server (Xvfb with XKB): listed
// from the keymap's groups, selected by locking a group, cycled, and changes
// made by other clients reported.
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>
//
#include <X11/XKBlib.h>

#include <atomic>
#include <cstdlib>

#include "session/ime/x11_input_sources.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

int ServerGroup(Display* display) {
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  return state.group;
}

class X11InputSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_EQ(std::system(("setxkbmap -display " + x_.name() + " -layout us,de").c_str()), 0);
    std::string error;
    sources_ = X11InputSources::Open(x_.name(), &error);
    ASSERT_TRUE(sources_) << error;
    sources_->setChangeHandler([this] { ++changes_; });
  }

  orvan::test::XvfbDisplay x_{320, 240};
  std::unique_ptr<X11InputSources> sources_;
  std::atomic<int> changes_{0};
};

TEST_F(X11InputSourcesTest, ListsTheGroupsWithTheCurrentOneMarked) {
  const std::vector<InputSourceEntry> entries = sources_->list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (InputSourceEntry{"xkb:1:us", "English (US)", true}));
  EXPECT_EQ(entries[1], (InputSourceEntry{"xkb:2:de", "German", false}));
}

TEST_F(X11InputSourcesTest, SelectingLocksTheGroupOnTheServer) {
  EXPECT_TRUE(sources_->selectSourceId("xkb:2:de"));
  XSync(x_.display(), False);
  EXPECT_EQ(ServerGroup(x_.display()), 1);
  EXPECT_EQ(CurrentSourceId(sources_->list()), "xkb:2:de");
  EXPECT_FALSE(sources_->selectSourceId("xkb:3:fr"));
  EXPECT_FALSE(sources_->selectSourceId("xkb:2:us"));
  EXPECT_EQ(ServerGroup(x_.display()), 1);
}

TEST_F(X11InputSourcesTest, NextCyclesThroughTheGroups) {
  ASSERT_EQ(std::system(("setxkbmap -display " + x_.name() + " -layout us,de,fr").c_str()), 0);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    sources_->selectNext();
    seen.push_back(ServerGroup(x_.display()));
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 0, 1}));
}

TEST_F(X11InputSourcesTest, ChangesByOtherClientsAreReported) {
  // Another program locks the group (as a layout switch key does).
  const int before = changes_;
  XkbLockGroup(x_.display(), XkbUseCoreKbd, 1);
  XSync(x_.display(), False);
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return changes_ > before; }));
  EXPECT_EQ(CurrentSourceId(sources_->list()), "xkb:2:de");
  // A new set of layouts.
  const int again = changes_;
  ASSERT_EQ(std::system(("setxkbmap -display " + x_.name() + " -layout fr,us,ru -variant ,dvorak,").c_str()), 0);
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return changes_ > again; }));
  const std::vector<InputSourceEntry> entries = sources_->list();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].id, "xkb:2:us(dvorak)");
  EXPECT_EQ(entries[2].id, "xkb:3:ru");
}

TEST(X11InputSourcesLayoutsTest, LayoutsOfSymbolsNames) {
  struct Case {
    const char* symbols;
    int groups;
    std::vector<std::string> layouts;
  } cases[] = {
      {"pc+us+de:2+inet(evdev)", 2, {"us", "de"}},
      {"pc+us+de(nodeadkeys):2+inet(evdev)+group(alt_shift_toggle)", 2, {"us", "de(nodeadkeys)"}},
      {"pc+us+inet(evdev)+ctrl(nocaps)+compose(ralt)", 1, {"us"}},
      {"pc+gb+us:2+ru:3+inet(evdev)", 3, {"gb", "us", "ru"}},
      {"", 2, {"", ""}},
      {"pc+us+de:9", 2, {"us", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(X11InputSources::LayoutsOfSymbols(c.symbols, c.groups), c.layouts) << c.symbols;
}

}  // namespace
}  // namespace kestov
