// A files-only session: the home window delivers one file to a device without
// controlling it. It joins the device's channel, pairs by account asking for
// files only, sends the file once paired, and always ends by leaving the
// channel with one status that says what became of the file: delivered,
// refused, cut off, or no answer (the connection within 45 s, the receiver's
// acknowledgement within 20 s of the last byte).
//
// Threads: main thread only; the scheduler's tasks run there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/files/file_transfer.h"
#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"

namespace kestov {

// What a files-only session needs of the session it runs in. Main thread.
class IFilesOnlySessionHost {
 public:
  virtual ~IFilesOnlySessionHost() = default;
  virtual void showStatus(const std::string& text) = 0;
  // Joins the device's channel; true when the join started.
  virtual bool joinForFilesOnly(const std::string& device) = 0;
  // Leaves the channel (or the join under way) and tries no rejoin.
  virtual void endFilesOnlyConnection() = 0;
};

class FilesOnlySession : public IFilesOnlyOutcome {
 public:
  static constexpr double kConnectTimeoutSeconds = 45;
  static constexpr double kAckTimeoutSeconds = 20;

  FilesOnlySession(ISessionScheduler& scheduler, IFilesOnlySessionHost& host, FileTransfer& files,
                   SessionLogSink log);
  ~FilesOnlySession() override;
  FilesOnlySession(const FilesOnlySession&) = delete;
  FilesOnlySession& operator=(const FilesOnlySession&) = delete;

  // Joins `device` to send `path` once paired. False, with nothing left of
  // it, when the join did not start.
  bool start(const std::string& device, const std::string& path);
  // The host granted access: the waiting file goes, or the session ends when
  // it cannot.
  void paired();
  // Ends the session with `text` as the status; nothing outside one.
  void finish(const std::string& text);
  // The channel was left by other means: the session is over, silently.
  void left();

  bool active() const { return active_; }
  // The file waiting for pairing; empty once its send started.
  const std::string& path() const { return path_; }

  // IFilesOnlyOutcome
  bool filesOnlySession() const override { return active_; }
  void finishFilesOnly(const std::string& text) override { finish(text); }
  void filesOnlySent() override;

 private:
  void onConnectTimeout();
  void cancelTimers();
  void log(const std::string& line) const;

  ISessionScheduler& scheduler_;
  IFilesOnlySessionHost& host_;
  FileTransfer& files_;
  SessionLogSink log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool active_ = false;
  std::string path_;
  uint64_t connectTimer_ = 0;
  uint64_t ackTimer_ = 0;
};

}  // namespace kestov
