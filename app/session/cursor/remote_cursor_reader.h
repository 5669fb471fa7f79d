// The controller's side of the cursor families: the host's shape and
// visibility ("cursor:") and its position ("cpos:") go to the view that
// draws the host's cursor over the picture. Texts that do not read are
// dropped whole; a shape id already applied is not drawn again, and a shape
// that did not read leaves the id free for the next try.
// Threads: the main thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/cursor/cursor_messages.h"

namespace kestov {

// What draws the host's cursor.
class IRemoteCursorView {
 public:
  virtual ~IRemoteCursorView() = default;
  // The host reports its cursor shown (true) or hidden.
  virtual void setRemoteCursorHostVisible(bool visible) = 0;
  // A new shape (well formed: see IsWellFormedCursor).
  virtual void setRemoteCursorImage(const CursorImage& image) = 0;
  // The host's cursor moved by itself (not by this controller's input), in
  // the encoded picture's pixels.
  virtual void setRemoteCursorPosition(const CursorPosition& position) = 0;
};

class RemoteCursorReader {
 public:
  explicit RemoteCursorReader(IRemoteCursorView* view) : view_(view) {}

  void setView(IRemoteCursorView* view) { view_ = view; }
  // A new join: the next shape is drawn whatever its id.
  void reset() { lastShapeId_ = -1; }

  // The text after "cursor:" / after "cpos:", from the paired host.
  void handleCursorMessage(std::string_view rest);
  void handleCursorPositionMessage(std::string_view rest);

  int64_t lastShapeId() const { return lastShapeId_; }

 private:
  IRemoteCursorView* view_;
  int64_t lastShapeId_ = -1;
};

}  // namespace kestov
