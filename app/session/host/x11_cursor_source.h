// The host's cursor on its X server: the shape through XFixes (read again
// only after the server reported a change, or when its serial moved), the
// position through the pointer query. A connection of its own.
// Threads: one thread at a time (the host's main thread).
#pragma once

#include <memory>
#include <string>

#include "session/cursor/host_cursor_reporter.h"

namespace kestov {

class X11CursorSource : public ICursorSource {
 public:
  // Nothing, with *error set, when the display cannot be opened or has no
  // XFixes 2 or later.
  static std::unique_ptr<X11CursorSource> Open(const std::string& displayName, std::string* error);
  ~X11CursorSource() override;

  Read readShape(bool force, CursorImage* image) override;
  std::optional<PointF> readPosition() override;

 private:
  struct Native;
  explicit X11CursorSource(std::unique_ptr<Native> native);
  // Takes the server's change notices; true when one came.
  bool drainChangeNotices();

  std::unique_ptr<Native> native_;
};

}  // namespace kestov
