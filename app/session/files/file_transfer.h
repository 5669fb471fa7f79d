// File transfer in a session, both ways: the "file:" messages routed to the
// sender or the receiver, the engine's data to the receiver, whether a send
// may start, the 20 s wait for the receiver's acknowledgement, and the
// automatic resume of a send the connection cut off (for 600 s, when the peer
// is paired again or the data channel is back). An offer is refused
// ("file:reject=disabled") while the session does not receive files. A send
// of a files-only session reports its outcome to that session instead.
//
// Threads: main thread only (the sender's worker reports here too).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/files/file_receiver.h"
#include "session/files/file_sender.h"
#include "session/pairing/session_scheduler.h"

namespace kestov {

// What the transfer needs of its session. Main thread.
class IFileSession {
 public:
  virtual ~IFileSession() = default;
  virtual bool inChannel() const = 0;
  // The peer of this session (the host, or the controller); empty when none.
  virtual std::string peerUserId() const = 0;
  // Controller: paired; host: the peer is the authorized controller.
  virtual bool peerMayExchangeFiles() const = 0;
  virtual std::string channelId() const = 0;
  // The media connection is being re-established (no resume meanwhile).
  virtual bool mediaReconnecting() const { return false; }
  virtual void sendFileReply(const std::string& to, const std::string& text) = 0;
  // The user lets files in ("允许接收文件"); asked at every offer.
  virtual bool receiveAllowed() const { return true; }
};

// A session that exists only to send one file (the home window's files-only
// session) takes the outcome of that send instead of the status line. Main
// thread.
class IFilesOnlyOutcome {
 public:
  virtual ~IFilesOnlyOutcome() = default;
  // The session is a files-only one: the receiver's ack or reject ends it.
  virtual bool filesOnlySession() const = 0;
  // Ends the files-only session with `text` (it leaves the channel).
  virtual void finishFilesOnly(const std::string& text) = 0;
  // Its send handed over the last byte: the receiver's ack is awaited.
  virtual void filesOnlySent() = 0;
};

class FileTransfer {
 public:
  // `receiveFolder` names the folder for the next received file; `post` runs a
  // task on the main thread from any thread (the sender worker's reports).
  FileTransfer(IFileSession& session, IFileSendLink& link, ISessionScheduler& scheduler, IFileTransferView& view,
               SessionLogSink log, FileSender::Post post, std::function<std::string()> receiveFolder,
               FreeSpaceSource freeSpace = FileSystemFreeSpace(), FileSendTimings timings = {});
  ~FileTransfer();

  // Whether a send may start now; shows the reason when not.
  bool canStartFileSend();
  // Starts sending `path` to the peer (callers check canStartFileSend),
  // offered under its own name or `offeredName`. A files-only send reports
  // how it ended to the files-only outcome.
  void startSendFile(const std::string& path, const std::string& offeredName = {}, bool filesOnly = false);
  // Where a files-only session hears of its send (null: none).
  void setFilesOnlyOutcome(IFilesOnlyOutcome* outcome) { filesOnly_ = outcome; }
  // A "file:" text from `from`, after the dispatcher's sender gate.
  void onFileMessage(const std::string& from, const std::string& text);
  // Bytes from the engine's data channel.
  void onData(const std::string& from, const std::vector<uint8_t>& bytes);
  // The channel was left, or the peer left: both directions suspend.
  void onConnectionLost();
  // Pairing succeeded, access was granted, or the media came back: a send
  // that was cut off goes on.
  void onPeerReady();
  // The engine goes: the worker stops, the receive keeps its partial file.
  void teardown();

  bool sending() const { return sender_.active(); }
  bool receiving() const { return receiver_.active(); }
  bool awaitingAck() const { return awaitAck_; }

 private:
  void onSendFinished(const FileSendResult& result);
  void onFilesOnlySendFinished(const FileSendResult& result, const std::optional<std::string>& earlyAck);
  // Every byte went out: the receiver's ack is awaited for 20 s.
  void armAckWait();
  void onAck(const std::string& value);
  void onReject(const std::string& reason);
  // An offer while receiving is switched off: refused, nothing written.
  void refuseDisabled(const std::string& from, std::string_view params);
  // In a files-only session `text` ends it (true); otherwise nothing.
  bool endsFilesOnly(const std::string& text);
  void clearAckWait();
  void setPending(const std::string& path);
  void clearPending();
  void resumePending();
  void post(std::function<void()> task);
  void log(const std::string& line) const;

  IFileSession& session_;
  ISessionScheduler& scheduler_;
  IFileTransferView& view_;
  SessionLogSink log_;
  std::function<std::string()> receiveFolder_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  FileReceiver receiver_;
  FileSender sender_;

  // A send started here whose worker's report this thread has not yet
  // handled (true whenever the worker runs), and the receiver's ack if it
  // came before that report.
  bool sendOut_ = false;
  std::optional<std::string> earlyAck_;
  bool awaitAck_ = false;
  bool lateAckWelcome_ = false;  // the wait for the last file's ack ran out
  uint64_t ackTimer_ = 0;
  std::string pendingPath_;
  double pendingDeadline_ = 0;
  bool resumeRetried_ = false;
  uint64_t resumeTimer_ = 0;
  // Set by teardown until the next send starts.
  bool tornDown_ = false;
  IFilesOnlyOutcome* filesOnly_ = nullptr;
  // The running send belongs to the files-only session; taken by its end.
  bool filesOnlyTransfer_ = false;
};

}  // namespace kestov
