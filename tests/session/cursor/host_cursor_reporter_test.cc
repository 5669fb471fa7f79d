// The host's cursor polls against a manual clock and a cursor the test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "session/cursor/host_cursor_reporter.h"
#include "session/protocol/control_message.h"

namespace kestov {
namespace {

CursorImage Arrow(int hotspotX = 0, int hotspotY = 0, int side = 8) {
  CursorImage image;
  image.width = side;
  image.height = side;
  image.hotspotX = hotspotX;
  image.hotspotY = hotspotY;
  image.bgra.assign(static_cast<size_t>(side) * side * 4, 200);
  return image;
}

// A cursor the test changes; like the X server's, it reports a change once.
class FakeCursor : public ICursorSource {
 public:
  Read readShape(bool force, CursorImage* image) override {
    if (!available) return Read::kUnavailable;
    if (!force && !changed) return Read::kUnchanged;
    changed = false;
    *image = shape;
    return Read::kImage;
  }
  std::optional<PointF> readPosition() override { return position; }
  void set(const CursorImage& image) {
    shape = image;
    changed = true;
  }

  CursorImage shape = Arrow();
  bool changed = true;
  bool available = true;
  std::optional<PointF> position;
};

class HostCursorReporterTest : public ::testing::Test {
 protected:
  HostCursorReporterTest() {
    HostCursorReporter::Hooks hooks;
    hooks.send = [this](const std::string& text) {
      if (!accept) return false;
      sent.push_back(text);
      return true;
    };
    hooks.geometry = [this] { return geometry; };
    hooks.lastInjectedPoint = [this] { return injected; };
    hooks.log = [this](const std::string& line) { logged.push_back(line); };
    reporter = std::make_unique<HostCursorReporter>(cursor, scheduler, std::move(hooks));
  }

  std::vector<std::string> take(std::string_view family) {
    std::vector<std::string> out;
    for (const std::string& text : sent) {
      if (StartsWith(text, family)) out.push_back(text);
    }
    sent.clear();
    return out;
  }

  FakeCursor cursor;
  testing::FakeScheduler scheduler;
  bool accept = true;
  std::vector<std::string> sent;
  std::vector<std::string> logged;
  // 801 x 601 pixels captured into 1600 x 1200.
  std::optional<CaptureGeometry> geometry = CaptureGeometry{0, 0, 801, 601, 1600, 1200};
  std::optional<PointF> injected;
  std::unique_ptr<HostCursorReporter> reporter;
};

TEST_F(HostCursorReporterTest, AShapeGoesOutOnceThenOnlyWhenItChanges) {
  reporter->start();
  std::vector<std::string> shapes = take(kCursorFamily);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_TRUE(StartsWith(shapes[0], "cursor:0|0|1|1|8|8|0|0|"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[host] 光标形状发给控制端: 8x8 热点 0,0 sid=1");

  scheduler.advance(0.95);  // nine looks at an unchanged cursor
  EXPECT_TRUE(take(kCursorFamily).empty());
  scheduler.advance(0.1);   // the resend 1 s after the grant
  shapes = take(kCursorFamily);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_TRUE(StartsWith(shapes[0], "cursor:0|0|1|2|8|8|"));
  scheduler.advance(2.0);   // and after 3 s
  EXPECT_EQ(take(kCursorFamily).size(), 1u);
  scheduler.advance(5.0);
  EXPECT_TRUE(take(kCursorFamily).empty());

  // The same picture with its hotspot moved is another shape.
  cursor.set(Arrow(3, 4));
  scheduler.advance(0.1);
  shapes = take(kCursorFamily);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_TRUE(StartsWith(shapes[0], "cursor:0|0|1|4|8|8|3|4|"));
  // The timer's looks log nothing.
  EXPECT_EQ(logged.size(), 3u);
  // A change back to an earlier picture is sent too (only the last counts).
  cursor.set(Arrow());
  scheduler.advance(0.1);
  EXPECT_EQ(take(kCursorFamily).size(), 1u);
  // A notice without a real change sends nothing.
  cursor.set(Arrow());
  scheduler.advance(0.1);
  EXPECT_TRUE(take(kCursorFamily).empty());
}

TEST_F(HostCursorReporterTest, AShapeTheEngineDidNotTakeIsSentAtTheNextLook) {
  accept = false;
  reporter->start();
  EXPECT_TRUE(sent.empty());
  scheduler.advance(0.1);
  EXPECT_TRUE(sent.empty());
  accept = true;
  scheduler.advance(0.1);
  const std::vector<std::string> shapes = take(kCursorFamily);
  ASSERT_EQ(shapes.size(), 1u);
  // The id of a shape never taken is used again.
  EXPECT_TRUE(StartsWith(shapes[0], "cursor:0|0|1|1|8|8|"));
  EXPECT_EQ(reporter->shapeId(), 1u);
}

TEST_F(HostCursorReporterTest, ALargeCursorIsSentSmallerAndAnUnreadableOneNotAtAll) {
  cursor.set(Arrow(100, 100, 128));
  reporter->start();
  const std::vector<std::string> shapes = take(kCursorFamily);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_TRUE(StartsWith(shapes[0], "cursor:0|0|1|1|64|64|50|50|"));
  EXPECT_LE(shapes[0].size(), kMaxCursorMessageBytes);

  cursor.available = false;
  scheduler.advance(4);
  EXPECT_TRUE(take(kCursorFamily).empty());
}

TEST_F(HostCursorReporterTest, StoppingEndsBothPolls) {
  cursor.position = PointF{10, 10};
  reporter->start();
  scheduler.advance(0.05);
  EXPECT_FALSE(sent.empty());
  reporter->stop();
  EXPECT_EQ(scheduler.pendingDelayed(), 0u);
  sent.clear();
  cursor.set(Arrow(1, 1));
  cursor.position = PointF{20, 20};
  scheduler.advance(5);
  EXPECT_TRUE(sent.empty());
  // A new grant starts over with the shape.
  reporter->start();
  EXPECT_EQ(take(kCursorFamily).size(), 1u);
}

TEST_F(HostCursorReporterTest, ThePositionGoesOutWhenItMovedByItselfOnTheCapturedScreen) {
  cursor.changed = false;
  reporter->start();
  sent.clear();
  struct Step {
    std::optional<PointF> at;
    std::optional<PointF> injected;
    bool captured;
    const char* expected;  // nullptr: nothing sent
  } steps[] = {
      {PointF{400, 300}, std::nullopt, true, "cpos:800,600,1600,1200"},  // 0.5 of 1599 rounds up
      {PointF{400.4, 300.3}, std::nullopt, true, nullptr},              // less than half a pixel
      {PointF{0, 600}, std::nullopt, true, "cpos:0,1199,1600,1200"},
      {PointF{100, 100}, PointF{100.8, 99.2}, true, nullptr},            // where the controller put it
      {PointF{200, 100}, PointF{100, 100}, true, "cpos:400,200,1600,1200"},
      {PointF{801, 100}, std::nullopt, true, nullptr},                   // beyond the captured screen
      {PointF{-3, 100}, std::nullopt, true, nullptr},
      {PointF{50, 50}, std::nullopt, false, nullptr},                    // nothing captured
      {std::nullopt, std::nullopt, true, nullptr},                       // pointer on another screen
  };
  const std::optional<CaptureGeometry> captured = geometry;
  for (const Step& step : steps) {
    cursor.position = step.at;
    injected = step.injected;
    geometry = step.captured ? captured : std::nullopt;
    scheduler.advance(HostCursorReporter::kPositionPollSeconds);
    const std::vector<std::string> positions = take(kCursorPosFamily);
    if (step.expected) {
      ASSERT_EQ(positions.size(), 1u) << step.expected;
      EXPECT_EQ(positions[0], step.expected);
    } else {
      EXPECT_TRUE(positions.empty()) << (step.at ? step.at->x : -1) << " " << positions.size();
    }
  }
  // A position the engine did not take goes out at the next look.
  cursor.position = PointF{10, 10};
  accept = false;
  scheduler.advance(HostCursorReporter::kPositionPollSeconds);
  accept = true;
  scheduler.advance(HostCursorReporter::kPositionPollSeconds);
  EXPECT_EQ(take(kCursorPosFamily), (std::vector<std::string>{"cpos:20,20,1600,1200"}));
}

}  // namespace
}  // namespace kestov
