#include "session/files/files_only_session.h"

#include <utility>

namespace kestov {
namespace {

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FilesOnlySession::FilesOnlySession(ISessionScheduler& scheduler, IFilesOnlySessionHost& host, FileTransfer& files,
                                   SessionLogSink log)
    : scheduler_(scheduler), host_(host), files_(files), log_(std::move(log)) {}

FilesOnlySession::~FilesOnlySession() {
  *alive_ = false;
  cancelTimers();
}

void FilesOnlySession::log(const std::string& line) const {
  if (log_) log_(line);
}

bool FilesOnlySession::start(const std::string& device, const std::string& path) {
  cancelTimers();
  // Set before the join: the pairing of this join asks for files only.
  active_ = true;
  path_ = path;
  if (!host_.joinForFilesOnly(device)) {
    active_ = false;
    path_.clear();
    return false;
  }
  log("[filexfer] 只传文件:连接 " + device + ",准备发送 " + FileNameOf(path));
  host_.showStatus("正在连接,准备发送 " + FileNameOf(path) + "…");
  std::weak_ptr<bool> alive = alive_;
  connectTimer_ = scheduler_.postDelayed(kConnectTimeoutSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    connectTimer_ = 0;
    onConnectTimeout();
  });
  return true;
}

void FilesOnlySession::onConnectTimeout() {
  if (active_ && !path_.empty()) finish("连接超时,文件没有发出去。对方可能不在线");
}

void FilesOnlySession::paired() {
  if (!active_ || path_.empty()) return;
  const std::string path = std::exchange(path_, {});
  if (!files_.canStartFileSend()) {
    finish("文件没有发出去:连接已断开");
    return;
  }
  host_.showStatus("正在发送 " + FileNameOf(path));
  files_.startSendFile(path, {}, true);
}

void FilesOnlySession::filesOnlySent() {
  if (!active_) return;
  if (ackTimer_ != 0) scheduler_.cancel(ackTimer_);
  std::weak_ptr<bool> alive = alive_;
  ackTimer_ = scheduler_.postDelayed(kAckTimeoutSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    ackTimer_ = 0;
    finish("文件已发完,对端没有回确认");
  });
}

void FilesOnlySession::finish(const std::string& text) {
  if (!active_) return;
  cancelTimers();
  // Over before the connection goes: what leaving reports of the send is not
  // this session's any more.
  active_ = false;
  path_.clear();
  host_.endFilesOnlyConnection();
  log("[filexfer] 只传文件的会话结束: " + text);
  host_.showStatus(text);
}

void FilesOnlySession::left() {
  cancelTimers();
  active_ = false;
  path_.clear();
}

void FilesOnlySession::cancelTimers() {
  for (uint64_t* timer : {&connectTimer_, &ackTimer_}) {
    if (*timer != 0) scheduler_.cancel(*timer);
    *timer = 0;
  }
}

}  // namespace kestov
