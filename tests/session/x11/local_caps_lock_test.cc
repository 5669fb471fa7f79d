// The controller reads its own Caps Lock from a real X server (Xvfb).
#include <gtest/gtest.h>

#include <X11/XKBlib.h>

#include "session/view/local_caps_lock.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

TEST(LocalCapsLockTest, FollowsTheLockedModifier) {
  orvan::test::XvfbDisplay x(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  EXPECT_EQ(LocalCapsLockOn(x.name()), false);
  XkbLockModifiers(x.display(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(x.display(), False);
  EXPECT_EQ(LocalCapsLockOn(x.name()), true);
  XkbLockModifiers(x.display(), XkbUseCoreKbd, LockMask, 0);
  XSync(x.display(), False);
  EXPECT_EQ(LocalCapsLockOn(x.name()), false);
  EXPECT_EQ(LocalCapsLockOn(":999999"), std::nullopt);
}

}  // namespace
}  // namespace kestov
