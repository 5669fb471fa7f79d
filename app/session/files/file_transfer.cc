#include "session/files/file_transfer.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "session/files/file_message.h"
#include "session/files/transfer_text.h"
#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr double kAckWaitSeconds = 20;
constexpr double kResumeWindowSeconds = 600;
constexpr double kResumeRetrySeconds = 1;

}  // namespace

FileTransfer::FileTransfer(IFileSession& session, IFileSendLink& link, ISessionScheduler& scheduler,
                           IFileTransferView& view, SessionLogSink log, FileSender::Post post,
                           std::function<std::string()> receiveFolder, FreeSpaceSource freeSpace,
                           FileSendTimings timings)
    : session_(session),
      scheduler_(scheduler),
      view_(view),
      log_(log),
      receiveFolder_(std::move(receiveFolder)),
      receiver_(scheduler, view, log,
                [this](const std::string& to, const std::string& text) { session_.sendFileReply(to, text); },
                std::move(freeSpace)),
      sender_(link,
              [alive = std::weak_ptr<bool>(alive_), post = std::move(post)](std::function<void()> task) {
                post([alive, task = std::move(task)] {
                  if (auto held = alive.lock(); held && *held) task();
                });
              },
              FileSendEvents{
                  [this](const std::string& text) { view_.showStatus(text); },
                  [this](const std::string& title, uint64_t done, uint64_t total, double mbps) {
                    view_.showProgress(title, done, total, mbps);
                  },
                  [this](const FileSendResult& result) { onSendFinished(result); }},
              log, timings) {}

FileTransfer::~FileTransfer() {
  *alive_ = false;
  teardown();
}

void FileTransfer::log(const std::string& line) const {
  if (log_) log_(line);
}

bool FileTransfer::canStartFileSend() {
  if (!session_.inChannel() || session_.peerUserId().empty()) {
    view_.showStatus("请先加入频道并连上对端");
    return false;
  }
  if (sendOut_ || awaitAck_) {
    view_.showStatus("已有文件正在发送");
    return false;
  }
  if (!session_.peerMayExchangeFiles()) {
    view_.showStatus("尚未配对完成,不能发送文件");
    return false;
  }
  return true;
}

void FileTransfer::startSendFile(const std::string& path, const std::string& offeredName, bool filesOnly) {
  tornDown_ = false;
  filesOnlyTransfer_ = filesOnly;
  if (sender_.start(path, session_.peerUserId(), {}, offeredName)) {
    sendOut_ = true;
    earlyAck_.reset();
  }
}

void FileTransfer::onFileMessage(const std::string& from, const std::string& text) {
  // Only the session's peer takes part in its transfers (the dispatcher's
  // gate says the same; a controller's peer is the host it joined).
  if (from.empty() || from != session_.peerUserId()) {
    log("[filexfer] ignore file message from a member that is not the peer: " + LoggableUserId(from));
    return;
  }
  if (StartsWith(text, kFileBeginPrefix)) {
    if (!session_.receiveAllowed()) {
      refuseDisabled(from, AfterPrefix(text, kFileBeginPrefix));
      return;
    }
    std::string folder = receiveFolder_ ? receiveFolder_() : std::string();
    // The default download folder may not exist yet.
    ::mkdir(folder.c_str(), 0700);
    const std::string reply =
        receiver_.begin(from, AfterPrefix(text, kFileBeginPrefix), folder, session_.channelId());
    if (!reply.empty()) session_.sendFileReply(from, reply);
  } else if (text == kFileEnd) {
    const std::string reply = receiver_.end(from);
    if (!reply.empty()) session_.sendFileReply(from, reply);
  } else if (text == kFileAbort) {
    receiver_.abort(from);
  } else if (StartsWith(text, kFileResumePrefix)) {
    if (const auto offset = ParseDecimal(AfterPrefix(text, kFileResumePrefix))) sender_.setResumeOffset(*offset);
  } else if (StartsWith(text, kFileRejectPrefix)) {
    onReject(std::string(AfterPrefix(text, kFileRejectPrefix)));
  } else if (StartsWith(text, kFileAckPrefix)) {
    onAck(std::string(AfterPrefix(text, kFileAckPrefix)));
  }
}

void FileTransfer::refuseDisabled(const std::string& from, std::string_view params) {
  // Nothing of the offer touches the receive folder.
  const std::optional<FileOffer> offer = ParseFileOffer(params);
  log("[filexfer] recv reject disabled: " + (offer ? offer->name : LoggableControlMessage(params)));
  view_.showStatus("没有允许接收文件,已拒收对端发来的文件");
  session_.sendFileReply(from, std::string(kFileRejectPrefix) + std::string(kRejectDisabled));
}

bool FileTransfer::endsFilesOnly(const std::string& text) {
  if (!filesOnly_ || !filesOnly_->filesOnlySession()) return false;
  filesOnly_->finishFilesOnly(text);
  return true;
}

void FileTransfer::onData(const std::string& from, const std::vector<uint8_t>& bytes) { receiver_.data(from, bytes); }

void FileTransfer::onReject(const std::string& reason) {
  // A reject only means something while our offer is out.
  if (!sender_.active()) return;
  sender_.reject();
  clearPending();
  log("[filexfer] peer rejected: " + LoggableControlMessage(reason));
  clearAckWait();
  const std::string text = "对端拒收文件(" + LoggableControlMessage(reason) + ")";
  view_.showFinished(text, false, {});
  if (!endsFilesOnly(text)) view_.showStatus(text);
}

void FileTransfer::onAck(const std::string& value) {
  // The receiver answers the last bytes as soon as it has them, which can be
  // before this thread has handled its own worker's report of the send's
  // end: kept for that report.
  if (sendOut_) {
    earlyAck_ = value;
    return;
  }
  // An ack only means something while one is awaited, or when it comes late
  // for the last file sent (a receiver busy writing can take longer than the
  // wait): the person still learns that it arrived.
  if (!awaitAck_ && !lateAckWelcome_) return;
  const auto ack = ParseFileAck(value);
  if (!ack) return;
  log(FormatText("[filexfer] peer ack got=%llu %s", static_cast<unsigned long long>(ack->received),
                 ack->ok ? "OK" : "MISMATCH"));
  clearAckWait();
  clearPending();
  view_.showFinished(ack->ok ? "发送完成,对方已收到" : "对方接收不完整,请重新发送", ack->ok, {});
  const std::string text = FormatText("%s对端收到 %llu KB", ack->ok ? "对端已确认接收:" : "对端接收不完整:",
                                      static_cast<unsigned long long>(ack->received / 1024));
  if (!endsFilesOnly(text)) view_.showStatus(text);
}

void FileTransfer::onSendFinished(const FileSendResult& result) {
  using Kind = FileSendResult::Kind;
  sendOut_ = false;
  const std::optional<std::string> earlyAck = std::exchange(earlyAck_, std::nullopt);
  // A worker stopped by teardown reports after it: nothing of it is kept.
  if (tornDown_) return;
  if (std::exchange(filesOnlyTransfer_, false) && filesOnly_) {
    onFilesOnlySendFinished(result, earlyAck);
    return;
  }
  switch (result.kind) {
    case Kind::kFailedToStart:
      view_.showStatus(result.status);
      return;
    case Kind::kAborted:
      clearPending();
      if (!result.rejected) {
        view_.showStatus(result.status);
        view_.showFinished("发送已中止", false, {});
      }
      return;
    case Kind::kSuspended:
      view_.showStatus(result.status);
      view_.showFinished(result.status, false, {});
      setPending(result.path);
      if (result.channelMissing && !session_.mediaReconnecting() && session_.inChannel() && !resumeRetried_) {
        resumeRetried_ = true;
        if (resumeTimer_ != 0) scheduler_.cancel(resumeTimer_);
        std::weak_ptr<bool> alive = alive_;
        resumeTimer_ = scheduler_.postDelayed(kResumeRetrySeconds, [this, alive] {
          if (alive.expired() || !*alive.lock()) return;
          resumeTimer_ = 0;
          resumePending();
        });
      }
      return;
    case Kind::kDone:
      clearPending();
      if (result.rejected) return;
      view_.showStatus(result.status);
      armAckWait();
      if (earlyAck) onAck(*earlyAck);
      return;
  }
}

// A files-only session ends with its one send, which is never resumed: what
// became of it is that session's last word, and nothing is said once the
// session is over.
void FileTransfer::onFilesOnlySendFinished(const FileSendResult& result, const std::optional<std::string>& earlyAck) {
  using Kind = FileSendResult::Kind;
  clearPending();
  if (!filesOnly_->filesOnlySession()) return;
  switch (result.kind) {
    case Kind::kFailedToStart:
      endsFilesOnly(result.status);
      return;
    case Kind::kAborted:
      if (result.rejected) return;
      view_.showFinished("发送已中止", false, {});
      endsFilesOnly("文件发送已中止");
      return;
    case Kind::kSuspended: {
      // Not resumed: the box says so too.
      const std::string text = "连接中断,文件没有发完,请重新发送";
      view_.showFinished(text, false, {});
      endsFilesOnly(text);
      return;
    }
    case Kind::kDone:
      if (result.rejected) return;
      view_.showStatus(result.status);
      armAckWait();
      filesOnly_->filesOnlySent();
      if (earlyAck) onAck(*earlyAck);
      return;
  }
}

void FileTransfer::armAckWait() {
  awaitAck_ = true;
  lateAckWelcome_ = false;
  if (ackTimer_ != 0) scheduler_.cancel(ackTimer_);
  std::weak_ptr<bool> alive = alive_;
  ackTimer_ = scheduler_.postDelayed(kAckWaitSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    ackTimer_ = 0;
    if (!awaitAck_) return;
    log(FormatText("[filexfer] 等对端确认超过 %.0f 秒,不再等,继续发下一个", kAckWaitSeconds));
    awaitAck_ = false;
    lateAckWelcome_ = true;
  });
}

void FileTransfer::clearAckWait() {
  awaitAck_ = false;
  lateAckWelcome_ = false;
  if (ackTimer_ != 0) scheduler_.cancel(ackTimer_);
  ackTimer_ = 0;
}

void FileTransfer::setPending(const std::string& path) {
  pendingPath_ = path;
  pendingDeadline_ = scheduler_.now() + kResumeWindowSeconds;
  log(FormatText("[filexfer] send suspended, will resume %s within %.0fs", path.c_str(), kResumeWindowSeconds));
}

void FileTransfer::clearPending() {
  pendingPath_.clear();
  pendingDeadline_ = 0;
}

void FileTransfer::resumePending() {
  if (pendingPath_.empty() || sendOut_ || awaitAck_) return;
  if (scheduler_.now() > pendingDeadline_) {
    log("[filexfer] resume window expired, drop " + pendingPath_);
    clearPending();
    return;
  }
  if (!canStartFileSend()) return;
  log("[filexfer] auto resume " + pendingPath_);
  view_.showStatus("已重新连上,自动续传文件…");
  startSendFile(pendingPath_);
}

void FileTransfer::onConnectionLost() {
  sender_.interrupt();
  receiver_.suspend();
  clearAckWait();
}

void FileTransfer::onPeerReady() {
  resumeRetried_ = false;
  // On the next turn, after the pairing that made the peer ready is settled.
  std::weak_ptr<bool> alive = alive_;
  scheduler_.postDelayed(0, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    resumePending();
  });
}

void FileTransfer::teardown() {
  tornDown_ = true;
  sender_.stop();
  sendOut_ = false;
  earlyAck_.reset();
  receiver_.suspend();
  clearAckWait();
  clearPending();
  if (resumeTimer_ != 0) scheduler_.cancel(resumeTimer_);
  resumeTimer_ = 0;
}

}  // namespace kestov
