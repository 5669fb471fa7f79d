#include "session/clipboard/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_error_trap.h"
#include "session/clipboard/clip_message.h"

namespace kestov {
namespace {

// A read of the clipboard's owner that gets no answer is given up after this.
constexpr double kReadTimeoutSeconds = 3.0;
// An incremental send whose receiver stops asking is dropped after this.
constexpr double kIncrIdleSeconds = 10.0;
// Replies above this go out in pieces of this size (INCR).
constexpr size_t kMaxWholeReplyBytes = 256 * 1024;
// How often the X thread looks at its time-outs while nothing happens.
constexpr int kTickMs = 200;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Latin-1 (the STRING target) to UTF-8.
std::string Latin1ToUtf8(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// UTF-8 to Latin-1; characters beyond it become '?'.
std::string Utf8ToLatin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size() && c <= 0xc3) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[i + 1] & 0x3f)));
      i += 2;
    } else {
      out.push_back('?');
      ++i;
      while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

}  // namespace

class X11Clipboard::Loop {
 public:
  Loop(Display* display, Poster post, ClipboardEvents events)
      : display_(display), post_(std::move(post)), events_(std::move(events)) {}
  ~Loop() {
    if (window_ && !lost()) XDestroyWindow(display_, window_);
    orvan::internal::CloseX11Connection(display_);
  }

  bool init(std::string* error) {
    int eventBase = 0;
    int errorBase = 0;
    if (!XFixesQueryExtension(display_, &eventBase, &errorBase)) {
      if (error) *error = "the X server has no XFixes";
      return false;
    }
    fixesEventBase_ = eventBase;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    primary_ = XA_PRIMARY;
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    multiple_ = atom("MULTIPLE");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    textPlainUtf8_ = atom("text/plain;charset=utf-8");
    textPlain_ = atom("text/plain");
    text_ = atom("TEXT");
    uriList_ = atom("text/uri-list");
    png_ = atom("image/png");
    readProperty_ = atom("KESTOV_CLIP_READ");
    XFixesSelectSelectionInput(display_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XFlush(display_);
    maxPiece_ = std::min<size_t>(kMaxWholeReplyBytes, XMaxRequestSize(display_) * 4 - 1024);
    return true;
  }

  Display* display() const { return display_; }
  // The server went away: nothing more will come.
  bool lost() const { return orvan::internal::X11ConnectionLost(display_); }

  void handlePending() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    checkTimeouts();
    XFlush(display_);
  }

  // ---- Ownership (work queued by the public methods) ----
  void setText(std::string utf8) {
    Owned owned;
    owned.text = std::move(utf8);
    owned.lazy = false;
    own(clipboard_, owned);
    own(primary_, owned);
  }

  void setLazy(uint64_t offerId, std::vector<std::string> targets) {
    Owned owned;
    owned.lazy = true;
    owned.offerId = offerId;
    for (const std::string& name : targets) owned.targets.push_back(atom(name.c_str()));
    own(clipboard_, owned);
  }

  void answer(uint64_t requestId, std::optional<std::string> data) {
    auto it = waiting_.find(requestId);
    if (it == waiting_.end()) return;
    const Request request = it->second.request;
    waiting_.erase(it);
    if (data) {
      reply(request, request.target, *data);
    } else {
      refuse(request);
    }
  }

 private:
  struct Owned {
    bool lazy = false;
    uint64_t offerId = 0;
    std::string text;
    std::vector<Atom> targets;
    Time since = CurrentTime;
  };
  struct Request {
    Window requestor = 0;
    Atom selection = 0;
    Atom target = 0;
    Atom property = 0;
    Time time = CurrentTime;
  };
  struct Waiting {
    Request request;
    double deadline = 0;
  };
  struct OutgoingIncr {
    std::string data;
    size_t offset = 0;
    Atom type = 0;
    double lastActivity = 0;
  };
  // The one read of another owner's clipboard at a time.
  enum class ReadStep { kNone, kTargets, kContent };
  struct Read {
    ReadStep step = ReadStep::kNone;
    LocalClipContent content;
    Atom wanted = 0;
    bool incremental = false;
    std::string incoming;
    double deadline = 0;
  };

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  std::string atomName(Atom value) {
    char* name = XGetAtomName(display_, value);
    if (!name) return {};
    std::string out = name;
    XFree(name);
    return out;
  }

  void own(Atom selection, Owned owned) {
    owned.since = lastTime_;
    // CurrentTime: a time of ours could lie before the last owner's, and the
    // server would ignore the request.
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    if (XGetSelectionOwner(display_, selection) != window_) return;
    owned_[selection] = std::move(owned);
  }

  void handle(XEvent& event) {
    if (event.type == fixesEventBase_ + XFixesSelectionNotify) {
      auto* notify = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
      lastTime_ = notify->selection_timestamp;
      onOwnerChanged(notify->owner);
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        onRequest(event.xselectionrequest);
        break;
      case SelectionClear:
        owned_.erase(event.xselectionclear.selection);
        break;
      case SelectionNotify:
        onReadAnswer(event.xselection);
        break;
      case PropertyNotify:
        lastTime_ = event.xproperty.time;
        onProperty(event.xproperty);
        break;
      default:
        break;
    }
  }

  // ---- Reading another program's clipboard ----
  void onOwnerChanged(Window owner) {
    ++change_;
    read_ = Read();
    if (owner == None || owner == window_) return;
    read_.content.change = change_;
    read_.step = ReadStep::kTargets;
    read_.deadline = Now() + kReadTimeoutSeconds;
    XDeleteProperty(display_, window_, readProperty_);
    XConvertSelection(display_, clipboard_, targets_, readProperty_, window_, lastTime_);
  }

  void onReadAnswer(const XSelectionEvent& event) {
    if (event.requestor != window_ || event.selection != clipboard_ || read_.step == ReadStep::kNone) return;
    // A late answer to a read that a newer owner cut short.
    if (event.target != (read_.step == ReadStep::kTargets ? targets_ : read_.wanted)) return;
    if (event.property == None) {
      // The owner refused: report what is known (its targets, if any).
      finishRead();
      return;
    }
    Atom type = None;
    std::string bytes;
    if (!takeProperty(&type, &bytes)) {
      finishRead();
      return;
    }
    if (type == incr_) {
      // The owner sends it in pieces: each new value of the property is one,
      // an empty one ends it.
      read_.incremental = true;
      read_.incoming.clear();
      read_.deadline = Now() + kReadTimeoutSeconds;
      return;
    }
    received(std::move(bytes));
  }

  void onProperty(const XPropertyEvent& event) {
    if (event.window == window_ && event.atom == readProperty_ && event.state == PropertyNewValue &&
        read_.incremental) {
      Atom type = None;
      std::string piece;
      if (!takeProperty(&type, &piece)) {
        finishRead();
        return;
      }
      if (piece.empty()) {
        read_.incremental = false;
        received(std::move(read_.incoming));
        return;
      }
      if (read_.incoming.size() + piece.size() > kMaxClipItemBytes) {
        read_.content.tooLarge = true;
        finishRead();
        return;
      }
      read_.incoming += piece;
      read_.deadline = Now() + kReadTimeoutSeconds;
      return;
    }
    if (event.state == PropertyDelete) continueIncr(event.window, event.atom);
  }

  // Reads and deletes our read property (deleting asks an INCR sender for more).
  bool takeProperty(Atom* type, std::string* bytes) {
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const long maxLongs = static_cast<long>(kMaxClipItemBytes / 4 + 1);
    if (XGetWindowProperty(display_, window_, readProperty_, 0, maxLongs, True, AnyPropertyType, type, &format,
                           &count, &after, &data) != Success) {
      return false;
    }
    if (after > 0) read_.content.tooLarge = true;
    if (data) {
      const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      if (format == 32 && *type == XA_ATOM) {
        // Atom lists are kept as the long values Xlib hands out.
        bytes->assign(reinterpret_cast<const char*>(data), count * unit);
      } else if (format == 8) {
        bytes->assign(reinterpret_cast<const char*>(data), count);
      } else {
        bytes->assign(reinterpret_cast<const char*>(data), count * unit);
      }
      XFree(data);
    }
    return after == 0;
  }

  void received(std::string bytes) {
    if (read_.step == ReadStep::kTargets) {
      const auto* atoms = reinterpret_cast<const long*>(bytes.data());
      const size_t count = bytes.size() / sizeof(long);
      std::vector<Atom> offered;
      for (size_t i = 0; i < count; ++i) {
        offered.push_back(static_cast<Atom>(atoms[i]));
        read_.content.targets.push_back(atomName(static_cast<Atom>(atoms[i])));
      }
      auto has = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
      // Files first, then text, then an image, as a person would expect a
      // paste to come out.
      for (Atom candidate : {uriList_, utf8_, textPlainUtf8_, png_, static_cast<Atom>(XA_STRING)}) {
        if (has(candidate)) {
          read_.wanted = candidate;
          break;
        }
      }
      if (read_.wanted == 0) {
        finishRead();
        return;
      }
      read_.step = ReadStep::kContent;
      read_.deadline = Now() + kReadTimeoutSeconds;
      XConvertSelection(display_, clipboard_, read_.wanted, readProperty_, window_, lastTime_);
      return;
    }
    if (read_.content.tooLarge) {
      finishRead();
      return;
    }
    if (read_.wanted == uriList_) {
      size_t start = 0;
      while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("file://", 0) == 0) read_.content.fileUris.push_back(line);
        start = end + 1;
      }
      if (read_.content.fileUris.empty()) read_.content.text = bytes;
    } else if (read_.wanted == png_) {
      read_.content.png = std::move(bytes);
    } else if (read_.wanted == XA_STRING) {
      read_.content.text = Latin1ToUtf8(bytes);
    } else {
      read_.content.text = std::move(bytes);
    }
    finishRead();
  }

  void finishRead() {
    if (read_.step == ReadStep::kNone) return;
    LocalClipContent content = std::move(read_.content);
    read_ = Read();
    XDeleteProperty(display_, window_, readProperty_);
    if (events_.changed) {
      post_([changed = events_.changed, content = std::move(content)]() mutable { changed(std::move(content)); });
    }
  }

  // ---- Answering programs that paste what we own ----
  void onRequest(const XSelectionRequestEvent& event) {
    Request request{event.requestor, event.selection, event.target,
                    event.property == None ? event.target : event.property, event.time};
    auto it = owned_.find(event.selection);
    if (it == owned_.end() || event.target == multiple_) {
      refuse(request);
      return;
    }
    const Owned& owned = it->second;
    if (event.target == targets_) {
      std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
      if (owned.lazy) {
        for (Atom target : owned.targets) list.push_back(static_cast<long>(target));
      } else {
        for (Atom target : {utf8_, textPlainUtf8_, static_cast<Atom>(XA_STRING), text_, textPlain_}) {
          list.push_back(static_cast<long>(target));
        }
      }
      XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      notify(request, request.property);
      return;
    }
    if (event.target == timestamp_) {
      long time = static_cast<long>(owned.since);
      XChangeProperty(display_, request.requestor, request.property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      notify(request, request.property);
      return;
    }
    if (!owned.lazy) {
      if (event.target == utf8_ || event.target == textPlainUtf8_ || event.target == text_) {
        reply(request, event.target == text_ ? utf8_ : event.target, owned.text);
      } else if (event.target == XA_STRING || event.target == textPlain_) {
        reply(request, event.target, Utf8ToLatin1(owned.text));
      } else {
        refuse(request);
      }
      return;
    }
    if (std::find(owned.targets.begin(), owned.targets.end(), event.target) == owned.targets.end()) {
      refuse(request);
      return;
    }
    // Lazy: the program waits until the data is fetched from the peer.
    const uint64_t requestId = ++lastRequestId_;
    waiting_[requestId] = Waiting{request, Now() + kLazyPasteWaitSeconds};
    if (events_.requested) {
      post_([requested = events_.requested, requestId, offerId = owned.offerId, target = atomName(event.target)] {
        requested(requestId, offerId, target);
      });
    }
  }

  void reply(const Request& request, Atom type, const std::string& data) {
    if (data.size() <= maxPiece_) {
      XChangeProperty(display_, request.requestor, request.property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      notify(request, request.property);
      return;
    }
    // INCR: announce the size, then one piece each time the requestor
    // deletes the property, and an empty piece at the end.
    XSelectInput(display_, request.requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    XChangeProperty(display_, request.requestor, request.property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    outgoing_[{request.requestor, request.property}] = OutgoingIncr{data, 0, type, Now()};
    notify(request, request.property);
  }

  void continueIncr(Window window, Atom property) {
    auto it = outgoing_.find({window, property});
    if (it == outgoing_.end()) return;
    OutgoingIncr& incr = it->second;
    const size_t piece = std::min(maxPiece_, incr.data.size() - incr.offset);
    XChangeProperty(display_, window, property, incr.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(incr.data.data() + incr.offset), static_cast<int>(piece));
    incr.offset += piece;
    incr.lastActivity = Now();
    if (piece == 0) {
      outgoing_.erase(it);
      // The requestor's window is not ours to watch any longer.
      const bool more = std::any_of(outgoing_.begin(), outgoing_.end(), [&](const auto& entry) { return entry.first.first == window; });
      if (!more) XSelectInput(display_, window, NoEventMask);
    }
  }

  void refuse(const Request& request) { notify(request, None); }

  void notify(const Request& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
  }

  void checkTimeouts() {
    const double now = Now();
    if (read_.step != ReadStep::kNone && now > read_.deadline) finishRead();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now > it->second.deadline) {
        refuse(it->second.request);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      it = now - it->second.lastActivity > kIncrIdleSeconds ? outgoing_.erase(it) : std::next(it);
    }
  }

  Display* display_;
  Poster post_;
  ClipboardEvents events_;
  int fixesEventBase_ = 0;
  Window window_ = 0;
  Atom clipboard_ = 0, primary_ = 0, targets_ = 0, timestamp_ = 0, multiple_ = 0, incr_ = 0;
  Atom utf8_ = 0, textPlainUtf8_ = 0, textPlain_ = 0, text_ = 0, uriList_ = 0, png_ = 0, readProperty_ = 0;
  size_t maxPiece_ = kMaxWholeReplyBytes;
  Time lastTime_ = CurrentTime;
  uint64_t change_ = 0;
  uint64_t lastRequestId_ = 0;
  Read read_;
  std::map<Atom, Owned> owned_;
  std::map<uint64_t, Waiting> waiting_;
  std::map<std::pair<Window, Atom>, OutgoingIncr> outgoing_;
};

std::unique_ptr<X11Clipboard> X11Clipboard::Open(const std::string& displayName, Poster post, ClipboardEvents events,
                                                 std::string* error) {
  // Errors trapped (a pasting program may be gone before its answer), and the
  // server going away ends only this loop.
  Display* display = orvan::internal::OpenX11Connection(displayName);
  if (!display) {
    if (error) *error = "cannot open display " + displayName;
    return nullptr;
  }
  auto loop = std::make_unique<Loop>(display, std::move(post), std::move(events));
  if (!loop->init(error)) return nullptr;
  std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard());
  clipboard->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (clipboard->wakeFd_ < 0) {
    if (error) *error = "eventfd failed";
    return nullptr;
  }
  clipboard->loop_ = std::move(loop);
  clipboard->thread_ = std::thread(&X11Clipboard::run, clipboard.get());
  return clipboard;
}

X11Clipboard::~X11Clipboard() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  loop_.reset();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void X11Clipboard::queue(std::function<void(Loop&)> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof(one));
}

void X11Clipboard::setText(std::string utf8) {
  queue([utf8 = std::move(utf8)](Loop& loop) mutable { loop.setText(std::move(utf8)); });
}

void X11Clipboard::setLazy(uint64_t offerId, std::vector<std::string> targets) {
  queue([offerId, targets = std::move(targets)](Loop& loop) mutable { loop.setLazy(offerId, std::move(targets)); });
}

void X11Clipboard::answer(uint64_t requestId, std::optional<std::string> data) {
  queue([requestId, data = std::move(data)](Loop& loop) mutable { loop.answer(requestId, std::move(data)); });
}

void X11Clipboard::run() {
  pollfd fds[2] = {{ConnectionNumber(loop_->display()), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    std::deque<std::function<void(Loop&)>> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work.swap(work_);
    }
    for (auto& task : work) task(*loop_);
    loop_->handlePending();
    if (loop_->lost()) {
      std::fprintf(stderr, "[剪贴板] 与 X 服务器的连接已断开,本机剪贴板同步停止\n");
      break;
    }
    if (poll(fds, 2, kTickMs) > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!read(wakeFd_, &count, sizeof(count));
    }
  }
}

}  // namespace kestov
