// Clipboard sync between the two sides of a paired session.
//
// Text is pushed to the peer as soon as it is copied (a host sends
// "clip:text=", a controller the engine's clipboard event). Images and files
// are only announced ("clip:offer="): the receiving side takes ownership of
// its clipboard with the offered formats, and fetches the bytes
// ("clip:get=", answered with "clip:data=" pieces) only when a program there
// actually pastes. Files fetched that way land in a private folder of this
// user and are handed to the pasting program as file URIs; they are never
// opened or run here.
//
// Nothing is sent without a clipboard peer (the paired controller or
// authorized host, see Hooks::peer), and every message is taken only from
// it. Text in, out and on the clipboard is never logged: only its length.
//
// Threads: main thread only (the backend's events are posted there).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/clipboard/clip_message.h"
#include "session/clipboard/clipboard_backend.h"
#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"
#include "session/protocol/control_dispatcher.h"

namespace kestov {

class ClipboardSync {
 public:
  struct Hooks {
    // The user to talk clipboard with; empty when there is none.
    std::function<std::string()> peer;
    // Sends a control message to the peer; the engine's result code (0 sent,
    // 105 send buffer full: try again later).
    std::function<int(const std::string& text)> send;
    // Controller: sends copied text as the engine's clipboard event. Without
    // it text goes as "clip:text=".
    std::function<bool(const std::string& utf8)> sendTextEvent;
    // Controller: whether its session window is the active one (a copy made
    // while another window is active belongs to that window's session).
    // Without it: always.
    std::function<bool()> active;
    std::function<void(const std::string& text)> status;
    SessionLogSink log;
    // Where fetched files go (a folder of this user's own is made inside);
    // the system's temporary folder when empty.
    std::string tempRoot;
  };

  ClipboardSync(SessionRole role, ISessionScheduler& scheduler, Hooks hooks);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // The events to hand to the backend (they stop reaching this object once it
  // is destroyed), and the backend itself, which must outlive the sync or be
  // reset to null first.
  ClipboardEvents backendEvents();
  void setBackend(IClipboardBackend* backend) { backend_ = backend; }

  // The session is paired (controller) or a controller got full access
  // (host): say hello; the controller also passes on the text already copied.
  void start();
  // Pairing or access ended: the lazy protocol ends with it; programs still
  // waiting for a fetched item get nothing.
  void stop();
  // Controller: its window became the active one; what was copied meanwhile
  // is passed on.
  void windowActivated();

  // A "clip:" message from `from`.
  void handleMessage(const std::string& from, const std::string& text);
  // Host: clipboard text from the engine's input event of `from`.
  void writeRemoteText(const std::string& from, const std::string& utf8);

  // For tests and the benchmark.
  bool peerLazy() const { return peerLazy_; }
  uint64_t bytesFetched() const { return bytesFetched_; }
  uint64_t bytesServed() const { return bytesServed_; }

  // The backend's events (posted to the main thread).
  void onLocalChanged(LocalClipContent content);
  void onPasteRequested(uint64_t requestId, uint64_t offerId, const std::string& target);

 private:
  // One item of the peer's current offer being fetched.
  struct Fetch {
    std::string bytes;
    uint64_t total = 0;
    bool complete = false;
    double askedAt = 0;
    bool asked = false;
  };
  // A paste waiting for items of the peer's offer.
  struct WaitingPaste {
    uint64_t requestId = 0;
    std::string target;
    uint64_t timer = 0;
  };
  // One of our items being sent to the peer in pieces.
  struct Serve {
    ClipItemKey key;
    std::string data;
    size_t offset = 0;
  };

  bool isController() const { return role_ == SessionRole::kController; }
  // Runs `body`; what it throws (a peer's or the file system's text no JSON
  // writer takes, memory) is logged and the session goes on.
  template <typename Body>
  void guarded(const char* what, Body&& body);
  std::string peer() const { return hooks_.peer ? hooks_.peer() : std::string(); }
  void send(const std::string& text);
  void log(const std::string& line) const;
  void status(const std::string& text) const;

  void begin();
  void receive(const std::string& from, const std::string& text);
  void paste(uint64_t requestId, uint64_t offerId, const std::string& target);
  void onHello();
  void examine(bool allowImage);
  bool alreadyAnnounced(const std::string& contentKey);
  void sendTextToPeer(const std::string& text);
  void receiveText(const std::string& text);
  void installRemoteOffer(uint32_t seq, bool image, std::vector<ClipFileEntry> files);
  void dropRemoteOffer();
  // Pastes waiting for the peer get nothing, and what was being fetched for
  // them is dropped.
  void refuseWaitingPastes();
  void onData(const ClipMessage& message);
  void onGone(const ClipItemKey& key);
  void fetchFailed(const ClipItemKey& key);
  // Answers every waiting paste whose items are all in (or one failed).
  void settlePastes();
  // A paste waited as long as a program is kept waiting: it got nothing, and
  // the fetch goes on for the next paste.
  void pasteTimedOut(uint64_t requestId);
  std::optional<std::string> pasteData(const std::string& target);
  std::optional<std::string> saveFetchedFiles();
  // This user's folder of fetched files, and the sweep of its old entries.
  std::string fetchedFilesFolder() const;
  void sweepFetchedFiles();
  void serveGet(const ClipItemKey& key);
  void pumpServes();

  const SessionRole role_;
  ISessionScheduler& scheduler_;
  Hooks hooks_;
  IClipboardBackend* backend_ = nullptr;
  std::shared_ptr<bool> alive_;

  bool started_ = false;
  bool peerLazy_ = false;
  bool helloSent_ = false;
  std::optional<LocalClipContent> local_;
  uint64_t examinedChange_ = 0;
  std::string lastAnnounced_;
  std::string lastRemoteText_;

  // Our own offers.
  uint32_t offerSeq_ = 0;
  bool offerIsImage_ = false;
  std::string offerImage_;
  // The local content of the current offer, until something else is copied
  // or the peer's content is put on the clipboard.
  bool offerCurrent_ = false;
  std::map<uint32_t, std::vector<std::string>> offerHistory_;
  std::vector<Serve> serves_;
  uint64_t pumpTask_ = 0;

  // The peer's offer installed on our clipboard.
  uint64_t backendOfferId_ = 0;
  uint32_t remoteSeq_ = 0;
  bool remoteIsImage_ = false;
  std::vector<ClipFileEntry> remoteFiles_;
  std::map<ClipItemKey, Fetch> fetches_;
  std::set<ClipItemKey> failed_;
  std::vector<WaitingPaste> waiting_;
  std::optional<std::string> savedFilesUris_;
  // A paste gave up on items still coming.
  bool latePaste_ = false;

  uint64_t bytesFetched_ = 0;
  uint64_t bytesServed_ = 0;
};

}  // namespace kestov
