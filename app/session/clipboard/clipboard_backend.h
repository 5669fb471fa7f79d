// What the session's clipboard sync needs of the desktop's clipboard: the
// content someone else copied, and ownership of the clipboard for what the
// peer copied, either with the data at hand (text) or produced only when a
// program pastes (a lazy offer).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestov {

// The clipboard's content after another program took it.
struct LocalClipContent {
  // Grows with every new owner of the clipboard (ours included).
  uint64_t change = 0;
  // The formats its owner offers (MIME types and X target names).
  std::vector<std::string> targets;
  std::optional<std::string> text;    // UTF-8
  std::optional<std::string> png;     // image/png bytes
  std::vector<std::string> fileUris;  // the "file://" lines of a text/uri-list
  // The owner offered something beyond the size bound: not read.
  bool tooLarge = false;
};

// How long a program that pastes a lazy offer is kept waiting for its data;
// after that it gets nothing (the fetch goes on, and a later paste is
// answered at once).
inline constexpr double kLazyPasteWaitSeconds = 8.0;

struct ClipboardEvents {
  // Another program took the clipboard; what it holds.
  std::function<void(LocalClipContent content)> changed;
  // A program pastes `target` of lazy offer `offerId`: answer(`requestId`, ...)
  // within the backend's wait, or the program gets nothing.
  std::function<void(uint64_t requestId, uint64_t offerId, std::string target)> requested;
};

// Threads: every method may be called from the owner's thread; the events run
// on the thread the backend was given to post to.
class IClipboardBackend {
 public:
  virtual ~IClipboardBackend() = default;
  // Owns the clipboard (and the primary selection, so that a middle click
  // pastes it too) with `utf8`.
  virtual void setText(std::string utf8) = 0;
  // Owns the clipboard with the formats `targets`, whose data is asked for
  // through ClipboardEvents::requested.
  virtual void setLazy(uint64_t offerId, std::vector<std::string> targets) = 0;
  // The data of a request; nothing refuses it.
  virtual void answer(uint64_t requestId, std::optional<std::string> data) = 0;
};

}  // namespace kestov
