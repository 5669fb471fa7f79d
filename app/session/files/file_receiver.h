// The receiving side of a file transfer: accepts an offer into the receive
// folder, appends the paired sender's bytes to a partial file, and on the
// sender's end moves the file into place, only when every announced byte
// arrived. A receive that is cut off keeps its partial file for a resume (the
// last few of them); an aborted or incomplete
// one leaves nothing behind, and an empty file touches the folder only when
// its end comes. Partial files older than a day are swept by a background
// scan of the folder, at most once an hour.
//
// Everything that arrives is treated as hostile: the name can only name an
// entry of the receive folder, the size must fit the free space, bytes beyond
// the announced size are not written, and only the sender of the accepted
// offer may add bytes, end or abort it.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/files/file_message.h"
#include "session/files/partial_file.h"
#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"

namespace kestov {

// What the user sees of transfers (both directions).
class IFileTransferView {
 public:
  virtual ~IFileTransferView() = default;
  virtual void showStatus(const std::string& text) = 0;
  // Progress of the transfer titled `title`; mbps < 0 when no rate is known yet.
  virtual void showProgress(const std::string& title, uint64_t done, uint64_t total, double mbps) = 0;
  // The transfer ended; `path` is the received file when there is one to show.
  virtual void showFinished(const std::string& text, bool ok, const std::string& path) = 0;
  // A plain file arrived complete at `path` from `from`.
  virtual void fileReceived(const std::string& path, const std::string& from) {}
};

class FileReceiver {
 public:
  // Partial files kept for a resume, per receiver (one paired peer); the
  // oldest goes when another is kept.
  static constexpr size_t kMaxKeptPartials = 4;
  // The receive folder is scanned for stale partial files at most this often.
  static constexpr double kStaleSweepSeconds = 3600;

  // `reply` sends a control text to a peer (for an end finished late).
  FileReceiver(ISessionScheduler& scheduler, IFileTransferView& view, SessionLogSink log,
               std::function<void(const std::string& to, const std::string& text)> reply,
               FreeSpaceSource freeSpace = FileSystemFreeSpace());
  ~FileReceiver();

  // An offer (the text after "file:begin=") from `from` into `folder`; the
  // partial file's name is keyed by `channelId`. Returns the reply to send:
  // "file:resume=N", "file:reject=<reason>", or "" (no reply).
  std::string begin(const std::string& from, std::string_view params, const std::string& folder,
                    const std::string& channelId);
  // Bytes from the data channel.
  void data(const std::string& from, const std::vector<uint8_t>& bytes);
  // "file:end" from `from`: the ack to send, or "" (nothing active, or the
  // tail is still on its way and the ack follows it).
  std::string end(const std::string& from);
  // "file:abort" from `from`: the partial file goes.
  void abort(const std::string& from);
  // The connection went: the partial file stays for a resume.
  void suspend();

  bool active() const { return file_ >= 0 || emptyOffer_; }
  uint64_t received() const { return got_; }

 private:
  // Completes or discards the active receive; the ack text.
  std::string finish();
  void armTailWatchdog(uint64_t generation, uint64_t lastGot);
  void clearEndPending();
  void closeFile();
  // Starts the write-out of what arrived since the last window once a window
  // is full, and a background sync of the file.
  void startWriteback();
  // Queues a background fdatasync of the partial file unless one is queued.
  void syncInBackground();
  // Keeps the partial file of a suspended receive, dropping the oldest kept
  // one beyond kMaxKeptPartials; forget() when an offer takes it up again.
  void keep(const std::string& folder, const std::string& partial);
  void forget(const std::string& folder, const std::string& partial);
  // Starts a background scan of `folder` for stale partial files, unless one
  // ran within kStaleSweepSeconds; removes what it found on the main thread.
  void sweepStaleParts(const std::string& folder);
  std::string title() const;
  void log(const std::string& line) const;

  ISessionScheduler& scheduler_;
  IFileTransferView& view_;
  SessionLogSink log_;
  std::function<void(const std::string&, const std::string&)> reply_;
  FreeSpaceSource freeSpace_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::unique_ptr<ReceiveFolder> folder_;
  int file_ = -1;
  // The partial file for the background syncs, shared with a sync that may
  // still run after the receive ended; null when there is none.
  std::shared_ptr<const int> syncFile_;
  bool syncQueued_ = false;
  // An empty file was offered: nothing is on disk until its end.
  bool emptyOffer_ = false;
  std::deque<std::pair<std::string, std::string>> kept_;  // (folder, partial), oldest first
  std::map<std::string, double> lastSweep_;                // folder -> when its scan started
  std::string partialName_;
  std::string finalName_;
  std::string from_;
  uint64_t expected_ = 0;
  uint64_t got_ = 0;
  uint64_t resumedFrom_ = 0;
  uint64_t gotAtLog_ = 0;
  uint64_t writebackFrom_ = 0;  // received bytes below this offset are being written out
  bool overflow_ = false;
  bool writeFailed_ = false;
  double t0_ = 0;
  double tLog_ = 0;
  uint64_t dropped_ = 0;
  bool endPending_ = false;
  std::string endFrom_;
  uint32_t endGeneration_ = 0;
  uint64_t watchdog_ = 0;
};

}  // namespace kestov
