// The controller's reading of the host's cursor texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/cursor/remote_cursor_reader.h"

namespace kestov {
namespace {

class RecordingView : public IRemoteCursorView {
 public:
  void setRemoteCursorHostVisible(bool visible) override { calls.push_back(visible ? "shown" : "hidden"); }
  void setRemoteCursorImage(const CursorImage& image) override {
    calls.push_back("image " + std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  void setRemoteCursorPosition(const CursorPosition& position) override {
    calls.push_back("at " + std::to_string(position.x) + "," + std::to_string(position.y));
  }
  std::vector<std::string> calls;
};

std::string Shape(uint32_t id, int side) {
  CursorImage image;
  image.width = side;
  image.height = side;
  image.bgra.assign(static_cast<size_t>(side) * side * 4, 255);
  return CursorShapeMessage(true, id, image).substr(7);
}

TEST(RemoteCursorReaderTest, EachShapeIdIsDrawnOnceAndABadShapeLeavesItsIdFree) {
  RecordingView view;
  RemoteCursorReader reader(&view);
  struct Step {
    std::string rest;
    std::vector<std::string> calls;
  } steps[] = {
      {Shape(1, 4), {"shown", "image 4x4"}},
      {Shape(1, 4), {"shown"}},                     // the same id: not drawn again
      {"0|0|0|1", {"hidden"}},
      {"0|0|1", {}},                                // too few fields
      {Shape(2, 4).substr(0, 20), {"shown"}},       // pixels cut short: the id stays free
      {Shape(2, 6), {"shown", "image 6x6"}},
      {"0|0|1|3|300|300|0|0|AAAA", {"shown"}},      // too large
      {Shape(3, 2), {"shown", "image 2x2"}},
  };
  for (const Step& step : steps) {
    view.calls.clear();
    reader.handleCursorMessage(step.rest);
    EXPECT_EQ(view.calls, step.calls) << step.rest.substr(0, 30);
  }
  EXPECT_EQ(reader.lastShapeId(), 3);
  // A new join draws the next shape whatever its id.
  reader.reset();
  view.calls.clear();
  reader.handleCursorMessage(Shape(3, 2));
  EXPECT_EQ(view.calls, (std::vector<std::string>{"shown", "image 2x2"}));
}

TEST(RemoteCursorReaderTest, OnlyPositionsThatReadAreHandedOn) {
  RecordingView view;
  RemoteCursorReader reader(&view);
  for (const char* rest : {"10,20,1920,1080", "10,20,0,0", "x", "1920,5,1920,1080", "5,6,7,8"}) {
    reader.handleCursorPositionMessage(rest);
  }
  EXPECT_EQ(view.calls, (std::vector<std::string>{"at 10,20", "at 5,6"}));
}

}  // namespace
}  // namespace kestov
