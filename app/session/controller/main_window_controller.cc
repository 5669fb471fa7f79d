#include "session/controller/main_window_controller.h"

#include <unistd.h>

#include <chrono>
#include <future>

#include "orvan/engine_types.h"
#include "orvan/main_queue.h"
#include "orvan/orvan_rtc_connection.h"
#include "session/controller/session_identity.h"
#include "session/controller/session_statistics.h"
#include "session/files/receive_folder.h"
#include "session/input/input_stamps.h"
#include "session/protocol/control_message.h"
#include "wire/join_token.h"
#include "wire/terminal_text.h"

namespace kestov {
namespace {

constexpr int kEncoderWidth = 1920;
constexpr int kEncoderHeight = 1080;
constexpr int kEncoderFps = 60;
constexpr int kEncoderMaxKbps = 6000;
constexpr int kLogLevel = 3;
constexpr int kLogMaxFileSizeMB = 32;
constexpr int kSystemSoundSource = 1;
constexpr int64_t kOneToOneCall = 0;
constexpr int64_t kTokenSeconds = 85800;
constexpr double kRestartWindowSeconds = 5;
constexpr int kStateReconnecting = 3;
constexpr int kStateFailed = 4;
constexpr double kStatisticsSeconds = 1;
constexpr double kSendStatisticsSeconds = 15;
constexpr double kPeerWaitSeconds = 10;
constexpr int kReasonRoomFull = 9;
constexpr int kErrorPeerConnectionFailed = 400;
// A member told "pair:taken" that is still in the room this long after is
// removed by the signaling server: the seat it holds is the new controller's.
constexpr double kTakenLeaveSeconds = 3;

std::string ConnectionStateText(int state) {
  switch (state) {
    case 0: return "已断开";
    case 1: return "连接中...";
    case 2: return "已连接";
    case 3: return "重连中...";
    case 4: return "连接失败";
    default: return "未知";
  }
}

}  // namespace

MainWindowController::MainWindowController(bool isController, SessionSettings settings, DeviceIdStore& deviceIds,
                                           ISessionScheduler& scheduler, IAccessPasswordStore& hostPassword,
                                           IRememberedKeyStore& rememberedKeys, ISessionView& view,
                                           SessionLogSink log)
    : isController_(isController),
      settings_(std::move(settings)),
      deviceIds_(deviceIds),
      scheduler_(scheduler),
      view_(view),
      log_(std::move(log)),
      alive_(std::make_shared<bool>(true)),
      channel_(*this, log_),
      hostPairing_(channel_, scheduler, hostPassword, *this, quietableLog()),
      controllerPairing_(channel_, scheduler, rememberedKeys, *this, quietableLog()),
      dispatcher_(isController ? SessionRole::kController : SessionRole::kHost, channel_, *this, *this, log_),
      seatWatch_(scheduler, settings_.unpairedSeatSeconds, [this](const std::string& user) { evictUnpaired(user); }),
      connUserSuffix_(NewConnectionSuffix()),
      hostRejoin_(scheduler, *this, log_),
      controllerRejoin_(scheduler, *this, log_),
      takeover_(scheduler, *this, log_),
      mediaLoss_(isController, scheduler, *this, log_) {
  hostPairing_.setAccountPairKey(settings_.accountPairKey);
  // The bases are private: converted here, where they are reachable.
  IFileSession& fileSession = *this;
  IFileSendLink& fileLink = *this;
  IFileTransferView& fileView = *this;
  files_ = std::make_unique<FileTransfer>(
      fileSession, fileLink, scheduler, fileView, log_, [](std::function<void()> task) { orvan::MainQueue::post(std::move(task)); },
      [this] { return receiveFolder_ ? receiveFolder_() : ReceiveDirectory({}); });
  IFilesOnlySessionHost& filesOnlyHost = *this;
  filesOnly_ = std::make_unique<FilesOnlySession>(scheduler, filesOnlyHost, *files_, log_);
  files_->setFilesOnlyOutcome(filesOnly_.get());
}

void MainWindowController::setInputSink(IHostInputSink* sink) {
  inputSink_ = sink;
  inputRoute_->setSink(sink);
}

void MainWindowController::syncInputPeer() {
  inputRoute_->setPeer(hostPairing_.authorizedFilesOnly() ? std::string() : hostPairing_.authorizedPeer());
}

MainWindowController::~MainWindowController() {
  teardownEngine();
  *alive_ = false;
}

void MainWindowController::log(const std::string& line) const {
  // Lines name members by the ids they joined with, which may hold any byte
  // but the token's separator.
  if (log_) log_(orvan::wire::EscapeControlBytes(line, orvan::wire::LineBreaks::kEscape));
}

SessionLogSink MainWindowController::quietableLog() {
  return [this](const std::string& line) {
    if (!dispatcher_.quiet()) log(line);
  };
}

void MainWindowController::updateStatus(const std::string& shown, const std::string& loggable) {
  // While a flood of an unpaired member's messages is kept quiet, what it
  // causes is shown, not logged.
  if (!dispatcher_.quiet()) log("[状态] " + loggable);
  view_.showStatus(shown);
}

void MainWindowController::post(std::function<void()> task) {
  std::weak_ptr<bool> alive = alive_;
  orvan::MainQueue::post([this, alive, task = std::move(task)] {
    if (alive.expired() || !*alive.lock() || shuttingDown_) return;
    task();
  });
}

bool MainWindowController::paired() const {
  return isController_ ? controllerPairing_.paired() : !hostPairing_.authorizedPeer().empty();
}

void MainWindowController::createEngine() {
  teardownEngine();
  shuttingDown_ = false;
  // The arrivals the old engine reported end with it.
  inputRoute_->clearArrivals();
  auto engine = std::make_unique<orvan::OrvanRTCEngine>();
  if (!engine->isValid()) {
    updateStatus("引擎创建失败");
    return;
  }
  orvan::OrvanRTCEngineConfigObjc config;
  config.appId = settings_.appId;
  config.signalingURL = settings_.signalingUrl;
  config.logLevel = kLogLevel;
  config.logMaxFileSizeMB = kLogMaxFileSizeMB;
  config.logPath = settings_.logPath;
  if (!isController_) {
    const bool ok = engine->setAudioSourceType(kSystemSoundSource);
    log(std::string("[audio] 被控端音源 -> 系统声音 (") + (ok ? "OK" : "失败") + ")");
  }
  {
    std::lock_guard<std::mutex> lock(engineSendLock_);
    engine_ = std::move(engine);
  }
  if (isController_ && statisticsTimer_ == 0) refreshStatistics();
  if (!engine_->initializeWithConfig(&config)) {
    updateStatus("引擎初始化失败(详见控制台)");
    return;
  }
  orvan::OrvanRTCVideoEncoderConfigObjc encoder;
  encoder.width = kEncoderWidth;
  encoder.height = kEncoderHeight;
  encoder.fps = kEncoderFps;
  encoder.maxBitrateKbps = kEncoderMaxKbps;
  encoder.minBitrateKbps = 0;
  encoder.codec = 0;
  engine_->setVideoEncoderConfig(&encoder);
  updateStatus("引擎已就绪");
}

void MainWindowController::teardownEngine() {
  shuttingDown_ = true;
  // The send worker stops first (it gives up waiting for the main thread once
  // shutting down); a receive keeps its partial file for a later resume.
  files_->teardown();
  filesOnly_->left();
  joinPending_ = false;
  hostRejoin_.disable();
  controllerRejoin_.stop();
  takeover_.stop();
  mediaLoss_.reset();
  for (uint64_t* timer : {&statisticsTimer_, &sendStatsTimer_, &peerWaitTimer_, &takenKickTimer_}) {
    if (*timer != 0) scheduler_.cancel(*timer);
    *timer = 0;
  }
  controllerPairing_.onLeft();
  seatWatch_.clear();
  // No input is played from here on, nor is any still being played.
  inputRoute_->setPeer({});
  if (inputSink_) {
    inputSink_->stopLocalInputGuard();
    inputSink_->releaseAll("teardown");
  }
  if (peerObserver_) peerObserver_->onPeerUnpaired();
  stopScreenCapture();
  if (!engine_) return;
  std::unique_ptr<orvan::OrvanRTCEngine> engine;
  {
    std::lock_guard<std::mutex> lock(engineSendLock_);
    engine = std::move(engine_);
  }
  if (auto connection = engine->defaultConnection()) {
    connection->setCallbacks(nullptr);
    if (!remoteUserId().empty()) connection->setupRemoteVideo(nullptr, remoteUserId());
    connection->leave();
  }
  engine->setOnInputEventReceived(nullptr);
  engine->setOnMemberArrivedOnInputThread(nullptr);
  engine->setOnDataReceived(nullptr);
  engine->shutdown();
  inChannel_ = false;
}

std::string MainWindowController::makeToken(const std::string& channel, const std::string& user) const {
  const auto [vhost, key] = signingCredentialsSource_
                                ? signingCredentialsSource_()
                                : std::make_pair(settings_.signalingVhost, settings_.signalingKey);
  orvan::wire::JoinToken token;
  token.vhost = vhost;
  token.channel = channel;
  token.user = user;
  token.expire = orvan::wire::UnixSecondsNow() + kTokenSeconds;
  if (key.empty() || !orvan::wire::JoinTokenFieldIsUsable(token.vhost) ||
      !orvan::wire::JoinTokenFieldIsUsable(channel) || !orvan::wire::JoinTokenFieldIsUsable(user)) {
    return {};
  }
  return orvan::wire::MintJoinToken(token, key);
}

void MainWindowController::joinChannel(const std::string& channelId, const std::string& userIdOverride) {
  if (inChannel_ || joinPending_ || shuttingDown_ || !engine_) {
    if (!isController_ && !inChannel_) {
      log(std::string("[host] 这次不入会:") +
          (shuttingDown_ ? "正在关闭" : !engine_ ? "引擎还没建好" : "上一次入会还在路上"));
    }
    return;
  }
  lastJoinStartedAt_ = scheduler_.now();
  lastJoinChannel_ = channelId;
  lastJoinUserOverride_ = userIdOverride;
  if (isController_) controllerRejoin_.onJoinStarted();
  const std::string channel = Trimmed(channelId, " \t");
  const std::string userText = Trimmed(userIdOverride, " \t");
  if (channel.empty()) {
    if (isController_) {
      view_.showAlert("请填写频道 ID", "");
    } else {
      log("[host] 频道 ID 为空,不入会");
    }
    return;
  }
  if (isController_) view_.addRecentDevice(channel);
  joinedChannelId_ = channel;
  roomFullHandled_ = false;
  installCallbacks();
  const std::string user =
      !userText.empty() ? userText : isController_ ? ControllerUserId(deviceId(), connUserSuffix_) : kHostUserId;
  joinedUserId_ = user;
  tokenFromAccount_ = false;
  const uint64_t generation = ++joinGeneration_;
  if (isController_) {
    controllerPairing_.startJoin({channel, user, deviceId(), accountPairKey(), filesOnly_->active()});
  }
  if (!isController_) hostPairing_.setHostChannelId(channel);
  if (isController_ && accountTokenSource_) {
    auto alive = std::weak_ptr<bool>(alive_);
    // Pending while the account service answers: no second join starts.
    joinPending_ = true;
    const bool asked = accountTokenSource_(channel, user, [this, alive, generation, channel, user](
                                                               const AccountTokenAnswer& answer) {
      if (!alive.lock() || shuttingDown_ || generation != joinGeneration_ || !joinPending_ || inChannel_) return;
      joinPending_ = false;
      if (answer.ok && !answer.token.empty()) {
        tokenFromAccount_ = true;
        log("[连接] 信令 token 来自账号服务");
        finishJoin(channel, user, answer.token);
        return;
      }
      log("[账号] 向账号服务要信令 token 失败(" + std::to_string(answer.status) + " " + answer.code + "),改用本机凭据签");
      finishJoin(channel, user, makeToken(channel, user));
    });
    if (asked) return;
    joinPending_ = false;
  }
  finishJoin(channel, user, makeToken(channel, user));
}

void MainWindowController::finishJoin(const std::string& channel, const std::string& user, const std::string& token) {
  if (!engine_) return;
  if (token.empty()) {
    const std::string text = "生成信令 token 失败:频道 ID / 用户 ID 只能是字母和数字,且需要配好 vhost / key";
    updateStatus(text);
    if (isController_) {
      view_.showAlert("生成信令 token 失败", "频道 ID / 用户 ID 只能是字母和数字，且需要在「信令凭据…」里配好 vhost / key。");
    } else {
      // Retrying cannot help until the configuration changes.
      log("[host] " + text + " —— 配置不改的话重试没有意义,已停止自动重进");
      hostRejoin_.disable();
    }
    return;
  }
  orvan::OrvanRTCChannelOptionsObjc options;
  options.publishAudio = !isController_;
  options.publishVideo = !isController_;
  if (engine_->defaultConnection()->joinChannel(channel, user, token, kOneToOneCall, &options)) {
    joinPending_ = true;
    updateStatus("正在连接...");
  } else {
    updateStatus("加入频道失败(详见控制台)");
  }
  if (!isController_) hostRejoin_.schedule();
}

void MainWindowController::leaveChannel() {
  joinPending_ = false;
  filesOnly_->left();
  mediaLoss_.reset();
  if (!engine_) return;
  files_->onConnectionLost();
  controllerPairing_.onLeft();
  stopScreenCapture();
  engine_->defaultConnection()->leave();
  inChannel_ = false;
  channel_.setRemoteUserId({});
  if (inputSink_) inputSink_->releaseAll("leave");
  if (!isController_) {
    hostPairing_.connectionEnded();
    seatWatch_.clear();
  }
  updateStatus("已离开频道");
  publishHostState();
}

std::string MainWindowController::accountPairKey() const {
  return accountPairKeySource_ ? accountPairKeySource_() : settings_.accountPairKey;
}

void MainWindowController::accountPairKeyChanged() {
  if (isController_) return;
  hostPairing_.setAccountPairKey(accountPairKey());
  publishHostState();
}

void MainWindowController::renewSignalingToken(int secondsLeft) {
  if (shuttingDown_ || !inChannel_ || !engine_ || joinedChannelId_.empty() || joinedUserId_.empty()) return;
  log("[连接] 信令 token 还剩 " + std::to_string(secondsLeft) + " 秒,续签(来源: " +
      (tokenFromAccount_ ? "账号服务" : "本机凭据") + ")");
  if (tokenFromAccount_ && accountTokenSource_) {
    auto alive = std::weak_ptr<bool>(alive_);
    const std::string channel = joinedChannelId_;
    const bool asked = accountTokenSource_(channel, joinedUserId_, [this, alive, channel](const AccountTokenAnswer& answer) {
      if (!alive.lock()) return;
      if (!answer.ok || answer.token.empty()) {
        log("[连接] 续签失败:账号服务返回 " + std::to_string(answer.status) + " " + answer.code);
        updateStatus("连接凭证续签失败: " + answer.errorText);
        return;
      }
      // Dropped when the window left or changed its channel meanwhile.
      if (shuttingDown_ || !inChannel_ || !engine_ || joinedChannelId_ != channel) return;
      const bool renewed = engine_->defaultConnection()->renewToken(answer.token);
      log(std::string("[连接] 续签") + (renewed ? "成功" : "失败"));
    });
    if (asked) return;
    // Signed out since the join: the local credentials, as for a local token.
  }
  const std::string token = makeToken(joinedChannelId_, joinedUserId_);
  if (token.empty()) {
    log("[连接] 续签失败:本机凭据签不出 token");
    return;
  }
  const bool renewed = engine_->defaultConnection()->renewToken(token);
  log(std::string("[连接] 续签") + (renewed ? "成功" : "失败"));
}

void MainWindowController::installCallbacks() {
  auto callbacks = std::make_shared<orvan::OrvanRTCCallbacksObjc>();
  callbacks->onJoinChannelSuccess = [this](const std::string& channel, const std::string& user, int elapsed) {
    post([=, this] { onJoinSuccess(channel, user, elapsed); });
  };
  callbacks->onLeaveChannel = [this](int seconds) { post([=, this] { onLeft(seconds); }); };
  callbacks->onConnectionStateChanged = [this](orvan::OrvanRTCConnectionStateObjc state, int reason) {
    const int value = static_cast<int>(state);
    if (shuttingDown_) return;
    log("[连接] " + ConnectionStateText(value) + " (reason=" + std::to_string(reason) + ")");
    post([=, this] { onConnectionState(value, reason); });
  };
  callbacks->onUserJoined = [this](const std::string& user, int) { post([=, this] { onUserJoined(user); }); };
  callbacks->onUserLeft = [this](const std::string& user, orvan::OrvanRTCUserLeaveReasonObjc) {
    post([=, this] { onUserLeft(user); });
  };
  callbacks->onError = [this](int code, const std::optional<std::string>& message) {
    if (shuttingDown_) return;
    if (code == kErrorPeerConnectionFailed) {
      // The engine discarded the peer connection: the media is lost.
      post([this] { mediaLoss_.lost("SDK error 400"); });
      return;
    }
    if (isController_ && code == kReasonRoomFull) {
      post([this] { controllerRoomFull(); });
      return;
    }
    updateStatus("错误 " + std::to_string(code) + ": " + message.value_or(""));
    if (!isController_) post([this] { hostRejoin_.schedule(); });
  };
  callbacks->onFirstRemoteVideoFrame = [this](const std::string& user, int width, int height, int) {
    post([=, this] {
      view_.showRemoteVideoSize(width, height);
      // The decode statistics report the first frame without its size (0 x 0).
      if (width > 0 && height > 0) updateStatus("收到视频: " + std::to_string(width) + "x" + std::to_string(height));
    });
  };
  callbacks->onRemoteVideoSizeChanged = [this](const std::string& user, int width, int height) {
    post([=, this] { view_.showRemoteVideoSize(width, height); });
  };
  if (!isController_) {
    callbacks->onLocalVideoStateChanged = [this](OrvanLocalVideoState state, OrvanLocalVideoStateReason reason) {
      post([=, this] {
        if (hostCapture_ && capturing_) hostCapture_->onLocalVideoState(state);
        if (state == orvan::LOCAL_VIDEO_STATE_FAILED) {
          updateStatus(std::string("本端采集异常: ") +
                       (reason == orvan::LOCAL_VIDEO_REASON_NO_PERMISSION ? "没有屏幕录制权限"
                        : reason == orvan::LOCAL_VIDEO_REASON_DEVICE_BUSY ? "采集设备被占用"
                                                                           : "采集失败"));
        }
      });
    };
  }
  callbacks->onLocalConnectionStateChanged = [this](orvan::OrvanRTCConnectionStateObjc state) {
    const int value = static_cast<int>(state);
    post([=, this] { mediaLoss_.onStateChanged(value); });
  };
  callbacks->onTokenWillExpire = [this](int secondsLeft) {
    if (shuttingDown_) return;
    post([=, this] { renewSignalingToken(secondsLeft); });
  };
  callbacks->onMessageReceived = [this](const std::string& from, const std::string& text) {
    post([=, this] { dispatcher_.dispatch(from, text); });
  };
  engine_->defaultConnection()->setCallbacks(callbacks);
  if (isController_) {
    engine_->setOnInputEventReceived(nullptr);
  } else {
    // Played where it arrives: a click does not wait for the main thread.
    // The benchmark's comparison plays on the main thread, as before.
    auto play = [route = inputRoute_](const orvan::OrvanRTCInputEventObjc& event) { route->pass(event); };
    if (InputOnMainThreadForComparison()) {
      engine_->setOnInputEventReceived(play);
    } else {
      engine_->setOnInputEventReceivedOnInputThread(play);
    }
    // Ahead of a new connection's input: its user id's grant stops there.
    engine_->setOnMemberArrivedOnInputThread(
        [route = inputRoute_](const std::string& user) { route->memberArrived(user); });
  }
  // Data arrives on the main queue already; the receiver takes it only from
  // the sender of the offer it accepted.
  engine_->setOnDataReceived([this](const std::string& from, const std::vector<uint8_t>& data) {
    if (!shuttingDown_) files_->onData(from, data);
  });
}

void MainWindowController::onJoinSuccess(const std::string& channel, const std::string& user, int elapsedMs) {
  joinPending_ = false;
  inChannel_ = true;
  localUserId_ = user;
  log("[连接] 入会成功: channel=" + (joinedChannelId_.empty() ? (channel.empty() ? "(空)" : channel) : joinedChannelId_) +
      " userId=" + user + " elapsed=" + std::to_string(elapsedMs) + "ms");
  if (isController_) {
    controllerRejoin_.onJoined();
    takeover_.onJoined();
    log("[连接] 入会成功 (用户: " + user + "),等对方");
    updateStatus("已连上服务器,等待对方应答…");
    if (peerWaitTimer_ != 0) scheduler_.cancel(peerWaitTimer_);
    std::weak_ptr<bool> alive = alive_;
    peerWaitTimer_ = scheduler_.postDelayed(kPeerWaitSeconds, [this, alive] {
      if (alive.expired() || !*alive.lock()) return;
      peerWaitTimer_ = 0;
      peerWaitCheck();
    });
  } else {
    hostRejoin_.succeeded();
    joinedAt_ = scheduler_.now();
    publishHostState();
    updateStatus("已入会,等待控制端连接(配对通过后才开始共享)");
  }
}

void MainWindowController::onLeft(int seconds) {
  joinPending_ = false;
  inChannel_ = false;
  files_->onConnectionLost();
  channel_.setRemoteUserId({});
  if (peerObserver_) peerObserver_->onPeerUnpaired();
  if (isController_) {
    controllerPairing_.onLeft();
  } else {
    hostPairing_.connectionEnded();
    seatWatch_.clear();
  }
  mediaLoss_.reset();
  updateStatus("已离开频道 (时长: " + std::to_string(seconds) + "秒)");
  if (!isController_) hostRejoin_.schedule();
}

void MainWindowController::onConnectionState(int state, int reason) {
  // The host's grant belongs to the connection it was made on: a renewed
  // (reconnecting) or failed connection ends it. Meanwhile anyone may have
  // joined under the controller's user id; the controller proves its session
  // key to have the grant back.
  if (!isController_ && (state == kStateReconnecting || state == kStateFailed)) {
    hostPairing_.connectionEnded();
    seatWatch_.clear();
  }
  if (state != kStateFailed) return;
  joinPending_ = false;
  inChannel_ = false;
  if (peerObserver_) peerObserver_->onPeerUnpaired();
  files_->onConnectionLost();
  mediaLoss_.reset();
  if (isController_ && reason == kReasonRoomFull) {
    controllerRoomFull();
    return;
  }
  updateStatus("连接失败");
  publishHostState();
  if (isController_) {
    controllerRejoin_.onConnectionFailed(reason);
  } else {
    hostRejoin_.schedule();
  }
}

void MainWindowController::peerWaitCheck() {
  if (shuttingDown_ || !isController_ || !inChannel_ || !remoteUserId().empty()) return;
  updateStatus("对方没有应答:它可能不在线,或者没有开启远程协助。上线后会自动连上。");
}

std::string MainWindowController::statisticsLine() const {
  if (!isController_ || shuttingDown_ || !engine_ || !engine_->isValid() || !controllerPairing_.paired() ||
      remoteUserId().empty()) {
    return {};
  }
  return FormatReceiveStatistics(engine_->defaultConnection()->remoteStatsForUser(remoteUserId()), kEncoderFps).text;
}

void MainWindowController::refreshStatistics() {
  std::weak_ptr<bool> alive = alive_;
  statisticsTimer_ = scheduler_.postDelayed(kStatisticsSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    refreshStatistics();
  });
  std::optional<orvan::OrvanRTCCallStatsObjc> stats;
  if (!shuttingDown_ && engine_ && engine_->isValid() && controllerPairing_.paired() && !remoteUserId().empty()) {
    stats = engine_->defaultConnection()->remoteStatsForUser(remoteUserId());
  }
  const ReceiveStatisticsLine line = FormatReceiveStatistics(stats, kEncoderFps);
  view_.showStatistics(line.text, line.red);
}

void MainWindowController::startSendStatsLog() {
  if (isController_ || sendStatsTimer_ != 0) return;
  std::weak_ptr<bool> alive = alive_;
  sendStatsTimer_ = scheduler_.postDelayed(kSendStatisticsSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    sendStatsTimer_ = 0;
    logSendStatistics();
  });
}

void MainWindowController::stopSendStatsLog() {
  if (sendStatsTimer_ != 0) scheduler_.cancel(sendStatsTimer_);
  sendStatsTimer_ = 0;
}

void MainWindowController::logSendStatistics() {
  if (shuttingDown_ || !engine_ || !engine_->isValid()) return;
  log(FormatSendStatistics(engine_->defaultConnection()->localStats()));
  startSendStatsLog();
}

void MainWindowController::controllerRoomFull() {
  // Once per join: the state change and the error both report it.
  if (roomFullHandled_) return;
  roomFullHandled_ = true;
  if (filesOnly_->active()) {
    // A files-only attempt does not wait for the seat.
    filesOnly_->finish("这台设备正在被另一台设备远程控制");
    view_.showAlert("这台设备正在被另一台设备远程控制", "请稍后再试。");
    return;
  }
  leaveChannel();
  // Signed in: the account service asks the host for the seat; else it is
  // waited for.
  if (!takeover_.onRoomFull(joinedChannelId_)) controllerRejoin_.onRoomFull(joinedChannelId_);
}

bool MainWindowController::takeoverJoin(const std::string& device) {
  joinChannel(device);
  return joinPending_ || inChannel_;
}

void MainWindowController::hostHandleTakeoverRequest() {
  if (isController_ || shuttingDown_) return;
  const std::string authorized = hostPairing_.authorizedPeer();
  // The seat is held by the paired controller, or by a member that has not
  // paired yet.
  const std::string peer = !authorized.empty() ? authorized : remoteUserId();
  if (peer.empty()) {
    const bool out = !reallyInChannel();
    log(std::string("[host] 收到接管请求,房间里没有别人,直接回已让出") + (out ? "(本机不在频道里,马上重进)" : ""));
    if (out) hostRejoin_.scheduleAfter(0);
    return;
  }
  const char* kind = authorized.empty() ? "还没配对" : hostPairing_.authorizedFilesOnly() ? "只传文件" : "正在控制";
  log("[host] 同账号的另一台设备要求接管,请出房间里的 " + peer + "(" + kind + ")");
  hostPairing_.yieldToTakeover(peer);
  updateStatus("已被同账号的另一台设备接管,当前控制端已断开");
  // A controller leaves on "pair:taken"; one that does not (an old version,
  // a hung process) would keep the seat from the device that asked for it.
  if (takenKickTimer_ != 0) scheduler_.cancel(takenKickTimer_);
  std::weak_ptr<bool> alive = alive_;
  takenKickTimer_ = scheduler_.postDelayed(kTakenLeaveSeconds, [this, alive, peer] {
    if (alive.expired() || !*alive.lock()) return;
    takenKickTimer_ = 0;
    if (shuttingDown_ || !engine_ || !inChannel_ || remoteUserId() != peer || hostPairing_.authorizedPeer() == peer) return;
    log("[host] " + peer + " 被接管后 " + std::to_string(static_cast<int>(kTakenLeaveSeconds)) + " 秒还没离开,请服务器把它请出频道");
    engine_->defaultConnection()->kickUser(peer);
  });
}

void MainWindowController::onUserJoined(const std::string& user) {
  if (isController_) {
    // Only the host of the channel is this controller's peer; other
    // controllers in the channel are nobody to it.
    if (user != kHostUserId) {
      log("[连接] 频道里的其他成员,不理: " + user);
      return;
    }
    channel_.setRemoteUserId(user);
    // A files-only session shows no picture.
    if (!filesOnly_->active()) {
      if (void* view = view_.remoteVideoView()) engine_->defaultConnection()->setupRemoteVideo(view, user);
    }
    controllerPairing_.onHostJoined();
  } else {
    channel_.setRemoteUserId(user);
    // A new connection under the paired controller's user id ends its grant.
    if (hostPairing_.peerArrived(user)) {
      log("[host] " + user + " 换了新连接进来,请它重新握手");
      channel_.sendTo(user, "pair:restart");
    } else if (hostPairing_.authorizedPeer().empty() && joinedAt_ > 0 &&
               scheduler_.now() - joinedAt_ < kRestartWindowSeconds) {
      log("[host] 入会即见到对端 " + user + " —— 我刚重启过,请它重新握手");
      channel_.sendTo(user, "pair:restart");
    }
    if (hostPairing_.authorizedPeer() != user) seatWatch_.unpaired(user);
    // The grant the old connection held is gone (peerArrived): the route may
    // hear this user id again once it is granted anew.
    inputRoute_->arrivalHandled(user);
  }
  updateStatus("远程用户加入: " + user);
}

void MainWindowController::onUserLeft(const std::string& user) {
  if (user == remoteUserId()) {
    files_->onConnectionLost();
    channel_.setRemoteUserId({});
    if (isController_) controllerPairing_.onHostLeft();
  }
  if (!isController_) {
    hostPairing_.peerLeft(user);
    seatWatch_.settled(user);
  }
  updateStatus("远程用户离开: " + user);
}

void MainWindowController::evictUnpaired(const std::string& user) {
  if (isController_ || shuttingDown_ || !engine_ || !inChannel_ || hostPairing_.authorizedPeer() == user) return;
  // The room seats one controller: a member that does not pair keeps every
  // rightful one out. The signaling server removes it on the host's word.
  log("[host] " + user + " 入会 " + std::to_string(static_cast<int>(seatWatch_.boundSeconds())) +
      " 秒还没配对,请服务器把它请出频道");
  if (engine_->defaultConnection()->kickUser(user)) {
    updateStatus("未配对的成员占着座位太久,已请它离开: " + user);
  } else {
    updateStatus("未配对的成员占着座位,请它离开没有成功: " + user);
  }
}

int MainWindowController::sendText(const std::string& toUser, const std::string& text) {
  if (!engine_) return 1;
  return engine_->defaultConnection()->sendMessage(text, toUser);
}

void MainWindowController::onPairMessage(const std::string& from, const std::string& text) {
  if (isController_) {
    controllerPairing_.handle(text);
  } else {
    hostPairing_.handle(from, text);
  }
}

void MainWindowController::onAccessGranted(const std::string& user, bool filesOnly) {
  syncInputPeer();
  seatWatch_.settled(user);
  files_->onPeerReady();
  if (!filesOnly) {
    channel_.sendTo(user, "sys:os=linux");
    startScreenCapture();
    startSendStatsLog();
    if (inputSink_) inputSink_->startLocalInputGuard();
    if (peerObserver_) peerObserver_->onPeerPaired(user);
  }
  publishHostState();
}

void MainWindowController::onAccessRevoked(const std::string& user) {
  // Still in the channel without access (kicked, or its grant ended): it has
  // the same while to pair as a newcomer.
  if (user == remoteUserId()) seatWatch_.unpaired(user);
  if (peerObserver_) peerObserver_->onPeerUnpaired();
  // Closed before the release: nothing of this controller is played after it.
  syncInputPeer();
  if (inputSink_) {
    inputSink_->stopLocalInputGuard();
    inputSink_->releaseAll("revoke access");
  }
  stopScreenCapture();
  stopSendStatsLog();
  publishHostState();
}

void MainWindowController::onPinChanged(const std::string& pin) { publishHostState(); }

void MainWindowController::startScreenCapture() {
  if (!engine_ || capturing_) return;
  if (hostCapture_) {
    capturing_ = true;
    hostCapture_->startCapture(*engine_);
    return;
  }
  const std::vector<orvan::OrvanScreenInfoObjc> screens = engine_->availableScreens();
  uint32_t screenId = 0;
  for (const auto& screen : screens) {
    if (screen.isPrimary) screenId = screen.screenId;
  }
  if (screenId == 0 && !screens.empty()) screenId = screens.front().screenId;
  orvan::OrvanRTCScreenCaptureConfigObjc config;
  capturing_ = engine_->startScreenCapture(screenId, &config, ::getpid());
  log(std::string("[capture] 开始采集屏幕 ") + std::to_string(screenId) + (capturing_ ? "" : " 失败"));
}

void MainWindowController::stopScreenCapture() {
  if (!capturing_) return;
  capturing_ = false;
  if (hostCapture_) {
    hostCapture_->stopCapture();
  } else if (engine_) {
    engine_->stopScreenCapture();
  }
}

void MainWindowController::publishHostState() {
  if (isController_ || !hostStatePublisher_) return;
  HostStateSnapshot state;
  state.pid = static_cast<int>(::getpid());
  state.code = joinedChannelId_;
  state.pin = hostPairing_.pendingPin();
  state.online = inChannel_;
  state.controlled = !hostPairing_.authorizedPeer().empty();
  state.account = !accountPairKey().empty();
  if (lastPublished_ == state) return;
  lastPublished_ = state;
  hostStatePublisher_(state);
}

void MainWindowController::promptPin(const std::string& message,
                                     std::function<void(std::optional<std::string>)> done) {
  view_.promptPin(message, std::move(done));
}

void MainWindowController::promptPassword(const std::string& message,
                                          std::function<void(PasswordDialogAnswer)> done) {
  view_.promptPassword(message, std::move(done));
}

void MainWindowController::onPaired() {
  if (filesOnly_->active()) {
    // Files only: the waiting file goes, and nothing of control starts.
    filesOnly_->paired();
    return;
  }
  // The rest of the session (screens, clipboard, lock state, input sources)
  // is asked for by the areas that own those families.
  channel_.send("scr:list");
  if (peerObserver_) peerObserver_->onPeerPaired(remoteUserId());
  files_->onPeerReady();
}

void MainWindowController::onSessionEnded(const std::string& title, const std::string& text) {
  takeover_.stopWaiting();
  view_.showSessionEnded(title, text);
}

void MainWindowController::onMediaLost(const std::string& reason) { mediaLoss_.lost(reason); }

bool MainWindowController::reallyInChannel() const {
  if (engine_ && engine_->isValid()) {
    if (auto connection = engine_->defaultConnection()) return connection->isInChannel();
  }
  return inChannel_;
}

// The host may count itself in a channel the engine has dropped: it leaves
// first. A controller rejoins only when it is out of the channel.
void MainWindowController::rejoin() {
  if (!isController_) leaveChannel();
  joinChannel(lastJoinChannel_, lastJoinUserOverride_);
}

void MainWindowController::revokeLostController(const std::string& user) {
  channel_.sendTo(user, "pair:lost");
  hostPairing_.revokeAccess();
  hostPairing_.rememberLost(user);
}

// Families owned elsewhere: handed on as they are.
void MainWindowController::onCursorMessage(const std::string& rest) {
  if (extraRoutes_) extraRoutes_->onCursorMessage(rest);
}
void MainWindowController::onCursorPositionMessage(const std::string& rest) {
  if (extraRoutes_) extraRoutes_->onCursorPositionMessage(rest);
}
void MainWindowController::onClipMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onClipMessage(from, text);
}
void MainWindowController::onPrivacyMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onPrivacyMessage(from, text);
}
void MainWindowController::onPeerSystem(const std::string& os) {
  if (extraRoutes_) extraRoutes_->onPeerSystem(os);
}
void MainWindowController::onCapsLock(bool on) {
  if (extraRoutes_) extraRoutes_->onCapsLock(on);
}
void MainWindowController::onKeyboardMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onKeyboardMessage(from, text);
}
void MainWindowController::onInputSourceMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onInputSourceMessage(from, text);
}
void MainWindowController::onDialogMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onDialogMessage(from, text);
}
void MainWindowController::onDockMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onDockMessage(from, text);
}
void MainWindowController::onHostName(const std::string& name) {
  if (extraRoutes_) extraRoutes_->onHostName(name);
}
void MainWindowController::onLockMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onLockMessage(from, text);
}
void MainWindowController::onScreenMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onScreenMessage(from, text);
}
void MainWindowController::onEncoderMessage(const std::string& from, const std::string& text) {
  if (extraRoutes_) extraRoutes_->onEncoderMessage(from, text);
}
void MainWindowController::onFileMessage(const std::string& from, const std::string& text) {
  files_->onFileMessage(from, text);
}

bool MainWindowController::peerMayExchangeFiles() const {
  if (isController_) return controllerPairing_.paired();
  return !remoteUserId().empty() && remoteUserId() == hostPairing_.authorizedPeer();
}

int MainWindowController::sendData(const std::vector<uint8_t>& chunk, const std::string& peer) {
  std::lock_guard<std::mutex> lock(engineSendLock_);
  if (shuttingDown_ || !inChannel_ || !engine_) return kSendNoChannel;
  return engine_->defaultConnection()->sendData(chunk, peer, true);
}

// Control texts go out on the main thread, like every other; the worker waits
// for the result, and gives up when the session shuts down meanwhile.
int MainWindowController::sendControl(const std::string& peer, const std::string& text) {
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> answer = result->get_future();
  std::weak_ptr<bool> alive = alive_;
  orvan::MainQueue::post([this, alive, result, peer, text] {
    if (alive.expired() || !*alive.lock() || shuttingDown_ || !inChannel_ || !engine_) {
      result->set_value(kSendNoChannel);
      return;
    }
    result->set_value(sendText(peer, text));
  });
  while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (shuttingDown_) return kSendNoChannel;
  }
  return answer.get();
}


bool MainWindowController::startFilesOnlySession(const std::string& device, const std::string& path) {
  if (!isController_) return false;
  if (!canJoin()) {
    updateStatus("正在连接中,请等当前连接结束后再传文件");
    return false;
  }
  // Files only are granted by account: without its key the host could only
  // refuse, so no connection is made for nothing.
  if (accountPairKey().empty()) {
    updateStatus("没有取到账号凭据,不能传文件。请确认已登录");
    return false;
  }
  return filesOnly_->start(device, path);
}

bool MainWindowController::joinForFilesOnly(const std::string& device) {
  joinChannel(device);
  return joinPending_;
}

void MainWindowController::endFilesOnlyConnection() {
  // Also a join under way: its success would otherwise leave this window
  // sitting in the device's channel.
  controllerRejoin_.stop();
  leaveChannel();
}

bool MainWindowController::sendFileFromHome(const std::string& path) {
  if (!canStartFileSend()) return false;
  startSendFile(path);
  return true;
}

}  // namespace kestov
