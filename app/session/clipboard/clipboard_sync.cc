#include "session/clipboard/clipboard_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "session/pairing/secure_random.h"
#include "wire/hmac_hex.h"
#include "wire/percent_encoding.h"

namespace kestov {
namespace {

// The formats a lazy offer is put on the clipboard with.
constexpr const char* kPngTarget = "image/png";
constexpr const char* kUriListTarget = "text/uri-list";
constexpr const char* kGnomeFilesTarget = "x-special/gnome-copied-files";
// The engine's answer when its send buffer is full.
constexpr int kSendBufferFull = 105;
// Pieces are retried after this while the send buffer is full.
constexpr double kSendRetrySeconds = 0.01;
// A fetch without an answer is asked for again after this.
constexpr double kFetchRetrySeconds = 30.0;
// What one offer of the peer may bring into memory in all.
constexpr uint64_t kMaxFetchedBytesPerOffer = 2 * kMaxClipItemBytes;
constexpr const char* kTempFolderPrefix = "KestovVexi-clip-";
// Fetched files older than this are swept when the peer offers something new.
constexpr double kFetchedFilesKeepSeconds = 86400;

// Length in UTF-16 units, as a person counts characters in the log lines.
size_t Utf16Length(const std::string& utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xc0) != 0x80) ++units;
    if ((c & 0xf8) == 0xf0) ++units;
  }
  return units;
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The local path of a "file://" URI (host empty or "localhost"); nothing for
// any other.
std::optional<std::string> LocalPathOf(const std::string& uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.rfind(kScheme, 0) != 0) return std::nullopt;
  std::string rest = uri.substr(kScheme.size());
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string path = orvan::wire::PercentDecode(rest, false);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string FileUriOf(const std::string& path) {
  std::string uri = "file://";
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    uri += "/" + orvan::wire::PercentEncode(path.substr(start, end - start));
    start = end + 1;
  }
  return uri;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole file, or nothing when it cannot be read or is beyond the bound.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // Non-blocking, so that a fifo put in the file's place cannot hold the
  // open until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> out;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= kMaxClipItemBytes) {
    ::fcntl(fd, F_SETFL, 0);
    std::string data;
    char buffer[64 * 1024];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0 && data.size() <= kMaxClipItemBytes) {
      data.append(buffer, static_cast<size_t>(got));
    }
    if (got == 0 && data.size() <= kMaxClipItemBytes) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// A folder of this user's alone: made 0700, or an existing one that is a
// real folder owned by us with no access for others.
bool PrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
}

// "<copy>-<name>", its stem cut (never inside a character) so that it stays
// within the longest name a folder holds.
std::string CopyName(int copy, const std::string& name) {
  const std::string prefix = std::to_string(copy) + "-";
  if (prefix.size() + name.size() <= kMaxClipFileNameBytes) return prefix + name;
  const size_t dot = name.find_last_of('.');
  const std::string extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 32 ? name.substr(dot) : "";
  const std::string stem = name.substr(0, name.size() - extension.size());
  size_t keep = std::min(stem.size(), kMaxClipFileNameBytes - prefix.size() - extension.size());
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xc0) == 0x80) --keep;
  return prefix + stem.substr(0, keep) + extension;
}

bool WriteNewFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  const bool ok = done == data.size();
  return ::close(fd) == 0 && ok;
}

}  // namespace

ClipboardSync::ClipboardSync(SessionRole role, ISessionScheduler& scheduler, Hooks hooks)
    : role_(role), scheduler_(scheduler), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true)) {}

ClipboardSync::~ClipboardSync() {
  *alive_ = false;
  if (pumpTask_) scheduler_.cancel(pumpTask_);
}

template <typename Body>
void ClipboardSync::guarded(const char* what, Body&& body) {
  try {
    body();
  } catch (const std::exception&) {
    // The exception's text may quote the content: only where it happened.
    log(std::string("[剪贴板] ") + what + "出错,这一项不同步");
    status("剪贴板内容没能同步到对方");
  }
}

ClipboardEvents ClipboardSync::backendEvents() {
  std::weak_ptr<bool> alive = alive_;
  ClipboardEvents events;
  events.changed = [this, alive](LocalClipContent content) {
    if (auto token = alive.lock(); token && *token) onLocalChanged(std::move(content));
  };
  events.requested = [this, alive](uint64_t requestId, uint64_t offerId, std::string target) {
    if (auto token = alive.lock(); token && *token) onPasteRequested(requestId, offerId, target);
  };
  return events;
}

void ClipboardSync::send(const std::string& text) {
  if (!peer().empty() && hooks_.send) hooks_.send(text);
}

void ClipboardSync::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

void ClipboardSync::status(const std::string& text) const {
  if (hooks_.status) hooks_.status(text);
}

// ---- Session lifecycle ----

void ClipboardSync::start() {
  guarded("开始同步", [this] { begin(); });
}

void ClipboardSync::begin() {
  started_ = true;
  peerLazy_ = false;
  lastAnnounced_.clear();
  helloSent_ = !peer().empty();
  send(EncodeClipHello());
  if (isController()) {
    // What is already copied goes over as text; images and files wait for
    // the peer's hello.
    examinedChange_ = 0;
    examine(false);
  } else {
    // What was copied before the controller came is not handed to it.
    examinedChange_ = local_ ? local_->change : 0;
  }
}

void ClipboardSync::stop() {
  started_ = false;
  peerLazy_ = false;
  helloSent_ = false;
  refuseWaitingPastes();
  serves_.clear();
  if (pumpTask_) scheduler_.cancel(pumpTask_);
  pumpTask_ = 0;
}

void ClipboardSync::windowActivated() {
  guarded("窗口切换后同步", [this] { examine(true); });
}

// ---- Local changes ----

void ClipboardSync::onLocalChanged(LocalClipContent content) {
  // Whatever we offered is no longer what the clipboard holds.
  offerCurrent_ = false;
  local_ = std::move(content);
  guarded("处理本机复制的内容", [this] { examine(true); });
}

bool ClipboardSync::alreadyAnnounced(const std::string& contentKey) {
  if (lastAnnounced_ == contentKey) {
    log("[剪贴板] 剪贴板被改写但内容和上次报的一样,不再报(类型 " + Join(local_->targets, ",") + ")");
    return true;
  }
  lastAnnounced_ = contentKey;
  return false;
}

void ClipboardSync::examine(bool allowImage) {
  if (!started_ || peer().empty() || !local_) return;
  if (isController() && hooks_.active && !hooks_.active()) return;
  if (local_->change == examinedChange_) return;
  examinedChange_ = local_->change;
  const LocalClipContent& content = *local_;
  const std::string types = Join(content.targets, ",");

  if (!content.fileUris.empty()) {
    if (!allowImage || !peerLazy_) return;
    std::vector<std::string> paths;
    std::vector<ClipFileEntry> entries;
    for (const std::string& uri : content.fileUris) {
      const std::optional<std::string> path = LocalPathOf(uri);
      struct stat info {};
      if (!path || ::stat(path->c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        log("[剪贴板] 跳过文件夹(暂不支持)");
        continue;
      }
      if (!S_ISREG(info.st_mode) || paths.size() >= kMaxClipOfferFiles) continue;
      paths.push_back(*path);
      entries.push_back({BaseName(*path), static_cast<uint64_t>(info.st_size)});
    }
    if (paths.empty()) {
      status("复制的是文件夹,暂不支持同步到对方");
      return;
    }
    if (alreadyAnnounced("f:" + Join(paths, "\n"))) return;
    ++offerSeq_;
    offerIsImage_ = false;
    offerImage_.clear();
    offerCurrent_ = true;
    offerHistory_[offerSeq_] = paths;
    send(EncodeClipFilesOffer(offerSeq_, entries));
    log("[剪贴板] 复制了 " + std::to_string(paths.size()) + " 个文件,已告诉对端(粘贴时才传)");
    return;
  }
  if (content.text && !content.text->empty()) {
    const std::string& text = *content.text;
    if (text == lastRemoteText_) return;
    if (!isController() && !peerLazy_) return;
    if (text.size() > kMaxClipTextBytes || !IsValidUtf8(text)) {
      log("[剪贴板] 复制的文字太长或不是 UTF-8(" + std::to_string(text.size()) + " 字节),不同步");
      status("复制的文字太长,没有同步到对方");
      return;
    }
    if (alreadyAnnounced("t:" + text)) return;
    sendTextToPeer(text);
    log("[剪贴板] 已同步文字给对端:" + std::to_string(Utf16Length(text)) + " 字 (类型 " + types + ")");
    return;
  }
  if (content.png) {
    if (!allowImage || !peerLazy_) return;
    if (alreadyAnnounced("i:" + orvan::wire::Sha256Hex(*content.png))) return;
    ++offerSeq_;
    offerIsImage_ = true;
    offerImage_ = *content.png;
    offerCurrent_ = true;
    send(EncodeClipImageOffer(offerSeq_));
    log("[剪贴板] 复制了图片,已告诉对端(粘贴时才传)(" + std::to_string(offerImage_.size()) + " 字节,类型 " + types +
        ")");
    return;
  }
  if (content.tooLarge) {
    log("[剪贴板] 剪贴板里的内容太大,不同步(类型 " + types + ")");
    return;
  }
  log("[剪贴板] 剪贴板变了,但不是文字/图片/文件,不同步(类型 " + types + ")");
}

void ClipboardSync::sendTextToPeer(const std::string& text) {
  if (isController() && hooks_.sendTextEvent) {
    if (!hooks_.sendTextEvent(text)) log("[剪贴板] 文字没有发出去(连接没有就绪)");
  } else {
    send(EncodeClipText(text));
  }
}

// ---- Messages from the peer ----

void ClipboardSync::handleMessage(const std::string& from, const std::string& text) {
  guarded("处理对端的剪贴板消息", [&] { receive(from, text); });
}

void ClipboardSync::receive(const std::string& from, const std::string& text) {
  if (!started_ || from.empty() || from != peer()) return;
  std::string error;
  std::optional<ClipMessage> message = ParseClipMessage(text, &error);
  if (!message) {
    log("[剪贴板] 对端的剪贴板消息不对,丢弃:" + error);
    return;
  }
  const bool inactive = isController() && hooks_.active && !hooks_.active();
  switch (message->kind) {
    case ClipMessageKind::kHello:
      onHello();
      break;
    case ClipMessageKind::kText:
      if (inactive) return;
      receiveText(message->text);
      log("[剪贴板] 收到对端文字:" + std::to_string(Utf16Length(message->text)) + " 字");
      break;
    case ClipMessageKind::kImageOffer:
    case ClipMessageKind::kFilesOffer:
      if (inactive) return;
      installRemoteOffer(message->seq, message->kind == ClipMessageKind::kImageOffer, std::move(message->files));
      break;
    case ClipMessageKind::kGet:
      serveGet(message->key);
      break;
    case ClipMessageKind::kGone:
      onGone(message->key);
      break;
    case ClipMessageKind::kData:
      onData(*message);
      break;
  }
}

void ClipboardSync::onHello() {
  const bool was = peerLazy_;
  peerLazy_ = true;
  if (!was && !helloSent_) {
    helloSent_ = true;
    send(EncodeClipHello());
  }
  log("[剪贴板] 对端支持按需取(粘贴时再传)");
  if (isController()) {
    examinedChange_ = 0;
    examine(true);
  }
}

void ClipboardSync::writeRemoteText(const std::string& from, const std::string& utf8) {
  if (!started_ || from.empty() || from != peer() || utf8.empty()) return;
  if (utf8.size() > kMaxClipTextBytes || !IsValidUtf8(utf8)) {
    log("[剪贴板] 对端的文字太长或不是 UTF-8,丢弃");
    return;
  }
  receiveText(utf8);
  log("[剪贴板] 收到对端文字:" + std::to_string(Utf16Length(utf8)) + " 字");
}

void ClipboardSync::receiveText(const std::string& text) {
  dropRemoteOffer();
  lastRemoteText_ = text;
  offerCurrent_ = false;
  lastAnnounced_.clear();
  if (backend_) backend_->setText(text);
}

void ClipboardSync::installRemoteOffer(uint32_t seq, bool image, std::vector<ClipFileEntry> files) {
  dropRemoteOffer();
  sweepFetchedFiles();
  remoteSeq_ = seq;
  remoteIsImage_ = image;
  remoteFiles_ = std::move(files);
  ++backendOfferId_;
  offerCurrent_ = false;
  lastAnnounced_.clear();
  if (backend_) {
    backend_->setLazy(backendOfferId_, image ? std::vector<std::string>{kPngTarget}
                                             : std::vector<std::string>{kUriListTarget, kGnomeFilesTarget});
  }
  log("[剪贴板] 对端复制了" + (image ? std::string("图片") : " " + std::to_string(remoteFiles_.size()) + " 个文件") +
      ",已登记到本机剪贴板(粘贴时再取)");
}

void ClipboardSync::refuseWaitingPastes() {
  for (const WaitingPaste& paste : waiting_) {
    scheduler_.cancel(paste.timer);
    if (backend_) backend_->answer(paste.requestId, std::nullopt);
  }
  waiting_.clear();
  latePaste_ = false;
  fetches_.clear();
}

void ClipboardSync::dropRemoteOffer() {
  refuseWaitingPastes();
  failed_.clear();
  savedFilesUris_.reset();
  remoteSeq_ = 0;
  remoteFiles_.clear();
}

// ---- Pastes of the peer's offer ----

void ClipboardSync::onPasteRequested(uint64_t requestId, uint64_t offerId, const std::string& target) {
  guarded("处理粘贴", [&] { paste(requestId, offerId, target); });
}

void ClipboardSync::paste(uint64_t requestId, uint64_t offerId, const std::string& target) {
  const bool wantsFiles = target == kUriListTarget || target == kGnomeFilesTarget;
  const bool fits = remoteIsImage_ ? target == kPngTarget : wantsFiles;
  if (offerId != backendOfferId_ || remoteSeq_ == 0 || !fits || peer().empty()) {
    if (backend_) backend_->answer(requestId, std::nullopt);
    status(peer().empty() ? "粘贴失败:和对方的连接已经断了" : "没能从对方取到剪贴板内容(对方剪贴板已变或连接断开)");
    return;
  }
  const uint32_t items = remoteIsImage_ ? 1 : static_cast<uint32_t>(remoteFiles_.size());
  const double now = scheduler_.now();
  for (uint32_t index = 0; index < items; ++index) {
    const ClipItemKey key{remoteSeq_, index};
    if (failed_.count(key)) continue;
    Fetch& fetch = fetches_[key];
    if (fetch.complete || (fetch.asked && now - fetch.askedAt < kFetchRetrySeconds)) continue;
    fetch = Fetch();
    fetch.asked = true;
    fetch.askedAt = now;
    send(EncodeClipGet(key));
    log("[剪贴板] 粘贴 → 向对端取 " + key.str());
  }
  std::weak_ptr<bool> alive = alive_;
  const uint64_t timer = scheduler_.postDelayed(kLazyPasteWaitSeconds, [this, alive, requestId] {
    if (auto token = alive.lock(); token && *token) pasteTimedOut(requestId);
  });
  waiting_.push_back({requestId, target, timer});
  settlePastes();
  if (!waiting_.empty()) status("正在从对方取剪贴板内容…");
}

void ClipboardSync::pasteTimedOut(uint64_t requestId) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingPaste& paste) { return paste.requestId == requestId; });
  if (it == waiting_.end()) return;
  waiting_.erase(it);
  if (backend_) backend_->answer(requestId, std::nullopt);
  latePaste_ = true;
  log("[剪贴板] 取对端的内容超过 " + std::to_string(static_cast<int>(kLazyPasteWaitSeconds)) + " 秒,先返回,后台接着收");
  status("内容较大,正在后台接收;收完会提示,到时再粘贴一次");
}

void ClipboardSync::onData(const ClipMessage& message) {
  auto it = fetches_.find(message.key);
  if (it == fetches_.end() || !it->second.asked || it->second.complete) return;
  Fetch& fetch = it->second;
  const bool first = fetch.bytes.empty() && message.offset == 0;
  if (first) {
    uint64_t inFlight = 0;
    for (const auto& [key, other] : fetches_) inFlight += other.total;
    if (inFlight + message.total > kMaxFetchedBytesPerOffer) {
      log("[剪贴板] 对端的内容太大,不取了:" + message.key.str());
      fetchFailed(message.key);
      return;
    }
    fetch.total = message.total;
  }
  if (message.total != fetch.total || message.offset != fetch.bytes.size()) {
    log("[剪贴板] 对端发来的 " + message.key.str() + " 对不上(位置或大小),不要了");
    fetchFailed(message.key);
    return;
  }
  fetch.bytes += message.bytes;
  fetch.askedAt = scheduler_.now();
  bytesFetched_ += message.bytes.size();
  if (fetch.bytes.size() == fetch.total) {
    fetch.complete = true;
    log("[剪贴板] 已从对端取到 " + message.key.str() + "(" + std::to_string(fetch.total) + " 字节)");
    settlePastes();
  }
}

void ClipboardSync::onGone(const ClipItemKey& key) {
  if (fetches_.count(key) == 0) return;
  log("[剪贴板] 对端说 " + key.str() + " 取不到了");
  fetchFailed(key);
}

void ClipboardSync::fetchFailed(const ClipItemKey& key) {
  fetches_.erase(key);
  failed_.insert(key);
  settlePastes();
}

void ClipboardSync::settlePastes() {
  const uint32_t items = remoteIsImage_ ? 1 : static_cast<uint32_t>(remoteFiles_.size());
  bool anyFailed = false;
  bool allIn = true;
  for (uint32_t index = 0; index < items; ++index) {
    const ClipItemKey key{remoteSeq_, index};
    if (failed_.count(key)) anyFailed = true;
    auto it = fetches_.find(key);
    if (it == fetches_.end() || !it->second.complete) allIn = false;
  }
  if (!anyFailed && !allIn) return;
  if (latePaste_) {
    latePaste_ = false;
    status(anyFailed ? "从对方取文件不完整,粘贴失败" : "已从对方取到,请再粘贴一次");
  }
  std::vector<WaitingPaste> settled;
  settled.swap(waiting_);
  for (const WaitingPaste& paste : settled) {
    scheduler_.cancel(paste.timer);
    std::optional<std::string> data;
    if (!anyFailed) data = pasteData(paste.target);
    if (backend_) backend_->answer(paste.requestId, data);
    if (!data) {
      status("从对方取文件不完整,粘贴失败");
    } else {
      status(remoteIsImage_ ? "已从对方取到图片" : "已从对方取到 " + std::to_string(items) + " 个文件");
    }
  }
}

std::optional<std::string> ClipboardSync::pasteData(const std::string& target) {
  if (remoteIsImage_) return fetches_[ClipItemKey{remoteSeq_, 0}].bytes;
  if (!savedFilesUris_) savedFilesUris_ = saveFetchedFiles();
  if (!savedFilesUris_) return std::nullopt;
  if (target == kGnomeFilesTarget) {
    std::string list = "copy";
    std::istringstream lines(*savedFilesUris_);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) list += "\n" + line;
    }
    return list;
  }
  return savedFilesUris_;
}

std::string ClipboardSync::fetchedFilesFolder() const {
  std::string root = hooks_.tempRoot;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp && *tmp ? tmp : "/tmp";
  }
  return root + "/" + kTempFolderPrefix + std::to_string(::getuid());
}

void ClipboardSync::sweepFetchedFiles() {
  const std::string base = fetchedFilesFolder();
  struct stat info {};
  if (::lstat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return;
  const auto cutoff = std::filesystem::file_time_type::clock::now() -
                      std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                          std::chrono::duration<double>(kFetchedFilesKeepSeconds));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
    if (entry.last_write_time(error) < cutoff) std::filesystem::remove_all(entry.path(), error);
  }
}

std::optional<std::string> ClipboardSync::saveFetchedFiles() {
  const std::string base = fetchedFilesFolder();
  const std::string folder = base + "/" + std::to_string(remoteSeq_) + "-" + RandomHex(8);
  if (!PrivateFolder(base) || !PrivateFolder(folder)) {
    log("[剪贴板] 放取来文件的文件夹建不起来");
    return std::nullopt;
  }
  std::string uris;
  for (uint32_t index = 0; index < remoteFiles_.size(); ++index) {
    const std::string& name = remoteFiles_[index].name;
    std::string path = folder + "/" + name;
    // Two files of one offer may carry the same name.
    for (int copy = 2; ::access(path.c_str(), F_OK) == 0; ++copy) {
      path = folder + "/" + CopyName(copy, name);
    }
    if (!WriteNewFile(path, fetches_[ClipItemKey{remoteSeq_, index}].bytes)) {
      log("[剪贴板] 取来的文件写不进去");
      return std::nullopt;
    }
    uris += FileUriOf(path) + "\r\n";
  }
  return uris;
}

// ---- Serving our offers ----

void ClipboardSync::serveGet(const ClipItemKey& key) {
  // Asked again while still on its way: the peer dropped what it had of it.
  for (Serve& serve : serves_) {
    if (serve.key == key) {
      serve.offset = 0;
      return;
    }
  }
  std::optional<std::string> data;
  if (key.seq == offerSeq_ && offerIsImage_) {
    if (key.index == 0 && offerCurrent_) data = offerImage_;
  } else if (auto it = offerHistory_.find(key.seq); it != offerHistory_.end() && key.index < it->second.size()) {
    data = ReadSmallFile(it->second[key.index]);
  }
  if (!data) {
    log("[剪贴板] 对端要 " + key.str() + ",但已经取不到了");
    send(EncodeClipGone(key));
    return;
  }
  // Queued items wait in memory: no more of them than a peer takes in at once.
  uint64_t queued = 0;
  for (const Serve& serve : serves_) queued += serve.data.size() - serve.offset;
  if (queued + data->size() > kMaxFetchedBytesPerOffer) {
    log("[剪贴板] 对端要 " + key.str() + ",但还有 " + std::to_string(queued) + " 字节没发完,不再排队");
    send(EncodeClipGone(key));
    return;
  }
  log("[剪贴板] 对端粘贴,发送 " + key.str() + "(" + std::to_string(data->size()) + " 字节)");
  serves_.push_back({key, std::move(*data), 0});
  if (!pumpTask_) pumpServes();
}

void ClipboardSync::pumpServes() {
  pumpTask_ = 0;
  while (!serves_.empty()) {
    if (peer().empty() || !hooks_.send) {
      serves_.clear();
      return;
    }
    Serve& serve = serves_.front();
    const size_t piece = std::min(kClipDataPieceBytes, serve.data.size() - serve.offset);
    const int rc = hooks_.send(
        EncodeClipData(serve.key, serve.offset, serve.data.size(), std::string_view(serve.data).substr(serve.offset, piece)));
    if (rc == kSendBufferFull) {
      std::weak_ptr<bool> alive = alive_;
      pumpTask_ = scheduler_.postDelayed(kSendRetrySeconds, [this, alive] {
        if (auto token = alive.lock(); token && *token) pumpServes();
      });
      return;
    }
    if (rc != 0) {
      log("[剪贴板] 发送 " + serve.key.str() + " 失败 rc=" + std::to_string(rc));
      serves_.erase(serves_.begin());
      continue;
    }
    serve.offset += piece;
    bytesServed_ += piece;
    if (serve.offset >= serve.data.size()) serves_.erase(serves_.begin());
  }
}

}  // namespace kestov
