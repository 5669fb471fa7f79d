// The desktop's clipboard on an X server: X11 selections.
//
// Change detection: XFixes reports every new owner of CLIPBOARD; the new
// owner is asked for its targets and then for one form of its content (files
// as text/uri-list, else UTF-8 text, else image/png), incrementally (INCR)
// when it is large. The primary selection is the text a person highlights;
// it is not watched (highlighting is not copying).
//
// Ownership: setText owns CLIPBOARD and PRIMARY and answers at once;
// setLazy owns CLIPBOARD and answers a paste only after the data arrives
// through answer() (X11 lets the owner reply late), at most kLazyPasteWaitSeconds.
// Replies larger than one request go out with the INCR protocol.
//
// Free of Xlib's headers.
// Threads: one X thread of its own. The public methods are free-threaded
// (they queue work for that thread); the events are handed to `post`.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/clipboard/clipboard_backend.h"

namespace kestov {

class X11Clipboard : public IClipboardBackend {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  // Connects to `displayName` and starts the X thread; null (and *error)
  // when the display or its XFixes cannot be had.
  static std::unique_ptr<X11Clipboard> Open(const std::string& displayName, Poster post, ClipboardEvents events,
                                            std::string* error);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  void setText(std::string utf8) override;
  void setLazy(uint64_t offerId, std::vector<std::string> targets) override;
  void answer(uint64_t requestId, std::optional<std::string> data) override;

 private:
  class Loop;
  X11Clipboard() = default;
  void queue(std::function<void(Loop&)> work);
  void run();

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::deque<std::function<void(Loop&)>> work_;
};

}  // namespace kestov
