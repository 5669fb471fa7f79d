// MainWindowController: one remote session, on either side. It owns one
// OrvanRTCEngine at a time, joins the host's device channel (the host joins
// its own), carries the control protocol through ControlDispatcher, pairs
// through HostPairing or ControllerPairing, and on the host starts the screen
// capture for the paired controller and hands that controller's input on.
//
// What a window shows, prompts and alerts go through ISessionView; the
// headless host gives a view that only logs. Every user-visible outcome goes
// through updateStatus, which logs "[状态] ..." (a PIN shown in the window is
// hidden in the log).
//
// Threads: main thread only (the thread running orvan::MainQueue); engine
// callbacks arrive there.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orvan/orvan_rtc_engine.h"
#include "session/controller/device_id_store.h"
#include "session/controller/host_input_route.h"
#include "session/files/file_transfer.h"
#include "session/files/files_only_session.h"
#include "session/pairing/controller_pairing.h"
#include "session/pairing/host_pairing.h"
#include "session/pairing/unpaired_seat_watch.h"
#include "session/protocol/control_dispatcher.h"
#include "session/recovery/account_takeover.h"
#include "session/recovery/controller_rejoin.h"
#include "session/recovery/host_auto_rejoin.h"
#include "session/recovery/media_loss_watch.h"

namespace kestov {

// What the session needs of its window.
class ISessionView {
 public:
  virtual ~ISessionView() = default;
  virtual void showStatus(const std::string& text) = 0;
  virtual void showAlert(const std::string& title, const std::string& text) = 0;
  // Controller prompts (see IControllerPairingDelegate).
  virtual void promptPin(const std::string& message, std::function<void(std::optional<std::string>)> done) = 0;
  virtual void promptPassword(const std::string& message, std::function<void(PasswordDialogAnswer)> done) = 0;
  // The native view (X11 window id) the remote video is drawn into; null when none.
  virtual void* remoteVideoView() = 0;
  // The session was ended by the host: `text` has one "%@" for its name.
  virtual void showSessionEnded(const std::string& title, const std::string& text) = 0;
  // Controller: the statistics line, every second (empty before video).
  virtual void showStatistics(const std::string& text, bool red) {}
  // Controller: the size of the host's picture, on the first frame and on
  // every change.
  virtual void showRemoteVideoSize(int width, int height) {}
  // File transfers: progress (mbps < 0: no rate yet), the end of one (`path`:
  // the received file, when there is one to show), a file received.
  virtual void showTransferProgress(const std::string& title, uint64_t done, uint64_t total, double mbps) {}
  virtual void showTransferFinished(const std::string& text, bool ok, const std::string& path) {}
  virtual void showFileReceived(const std::string& path, const std::string& from) {}
  // Controller: a join to `channelId` started; it goes first among the recent
  // devices and the lists that show them reload.
  virtual void addRecentDevice(const std::string& channelId) {}
};

// Host: what captures the screen while a controller has full access.
// Without one the session captures the primary screen itself.
class IHostScreenCapture {
 public:
  virtual ~IHostScreenCapture() = default;
  virtual void startCapture(orvan::OrvanRTCEngine& engine) = 0;
  // Before the engine goes, and on revocation.
  virtual void stopCapture() = 0;
  // The engine's local video state (capturing, stopped, failed).
  virtual void onLocalVideoState(int state) = 0;
};

// What the host publishes for the GUI process of its user (device code, PIN,
// online, controlled, account). The shell's host assist stores it (the PIN in
// the secret store); the session only hands it over.
struct HostStateSnapshot {
  int pid = 0;
  std::string code;
  std::string pin;
  bool online = false;
  bool controlled = false;
  bool account = false;
  bool operator==(const HostStateSnapshot&) const = default;
};

// A join token from the account service, for a device of the account.
struct AccountTokenAnswer {
  bool ok = false;
  std::string token;
  long status = 0;        // HTTP status; 0 when none came
  std::string code;       // the error key of a failure
  std::string errorText;  // the failure as shown to the person
};
// Asks for a token for (channel, user) and calls `done` on the main thread;
// false, without calling `done`, when signed out (a local token then).
using AccountTokenSource = std::function<bool(const std::string& channel, const std::string& user,
                                              std::function<void(const AccountTokenAnswer&)> done)>;

struct SessionSettings {
  std::string signalingUrl;
  std::string appId = "demo-app";
  std::string logPath;
  // Local join tokens are signed with this vhost and key (a deployment that
  // has an account service hands tokens out instead).
  std::string signalingVhost;
  std::string signalingKey;
  // The account's pairing key; empty when not logged in.
  std::string accountPairKey;
  // Host: seconds a member may sit in the channel without pairing before the
  // host asks the server to remove it (its one-to-one room seats one).
  double unpairedSeatSeconds = 120;
};

// Areas that work only while a peer is paired (the clipboard sync).
class ISessionPeerObserver {
 public:
  virtual ~ISessionPeerObserver() = default;
  // Controller: the host answered "pair:ok". Host: `peer` got full access.
  virtual void onPeerPaired(const std::string& peer) = 0;
  // That pairing or access ended (revoked, channel left or lost).
  virtual void onPeerUnpaired() = 0;
};

class MainWindowController : private IControlTransport,
                             private IPeerGate,
                             private IControlRoutes,
                             private IHostPairingDelegate,
                             private IControllerPairingDelegate,
                             private IHostRejoinTarget,
                             private IControllerRejoinTarget,
                             private IAccountTakeoverTarget,
                             private IMediaLossTarget,
                             private IFileSession,
                             private IFileSendLink,
                             private IFileTransferView,
                             private IFilesOnlySessionHost {
 public:
  MainWindowController(bool isController, SessionSettings settings, DeviceIdStore& deviceIds, ISessionScheduler& scheduler, IAccessPasswordStore& hostPassword,
                       IRememberedKeyStore& rememberedKeys, ISessionView& view, SessionLogSink log);
  ~MainWindowController() override;

  // Replaces the engine with a new, initialised one. Like teardownEngine it
  // ends the host's automatic rejoin: enable that after.
  void createEngine();
  // Stops everything of the session and shuts the engine down.
  void teardownEngine();
  // Joins `channelId` (the host's device code; the host's own on the host).
  // A non-empty `userIdOverride` replaces the derived user id.
  void joinChannel(const std::string& channelId, const std::string& userIdOverride = {});
  void leaveChannel();
  // The engine's own answer whether the session is in its channel (the
  // session's flag when there is no connection to ask).
  bool reallyInChannel() const override;
  // Host: keep the host in its channel by itself from now on.
  void enableHostAutoRejoin() { hostRejoin_.enable(); }
  // Host: the login session was switched away (the rejoin pauses) or came back.
  void loginSessionActiveChanged(bool active) { hostRejoin_.loginSessionActiveChanged(active); }

  // Handlers of the families other areas own (screens, clipboard, files...).
  void setExtraRoutes(IControlRoutes* routes) { extraRoutes_ = routes; }
  // Told when a peer is paired and when it goes.
  void setPeerObserver(ISessionPeerObserver* observer) { peerObserver_ = observer; }
  // Host: where the paired controller's input goes (played on the SDK's
  // input thread; setting waits for an event being played).
  void setInputSink(IHostInputSink* sink);
  // Host: what captures the screen (null: the primary screen, directly).
  void setScreenCapture(IHostScreenCapture* capture) { hostCapture_ = capture; }
  // Host: receives the host state whenever it changes.
  void setHostStatePublisher(std::function<void(const HostStateSnapshot&)> publisher) {
    hostStatePublisher_ = std::move(publisher);
  }

  // File transfer with the peer: whether a send may start now (the reason
  // is shown when not), and the send of one file (offered under its own name,
  // or `offeredName` for tests).
  bool canStartFileSend() { return files_->canStartFileSend(); }
  void startSendFile(const std::string& path, const std::string& offeredName = {}) {
    files_->startSendFile(path, offeredName);
  }
  // Names the folder for received files (default: the XDG download folder).
  void setReceiveFolderSource(std::function<std::string()> source) { receiveFolder_ = std::move(source); }
  // Whether files may be received now ("允许接收文件"; default: yes). While
  // not, every offer is refused "file:reject=disabled".
  void setReceiveAllowedSource(std::function<bool()> source) { receiveAllowed_ = std::move(source); }
  // The account's pairing key as it is now ("" when signed out), read at
  // every join; replaces the settings' key. Main thread.
  void setAccountPairKeySource(std::function<std::string()> source) { accountPairKeySource_ = std::move(source); }
  // The vhost and key local join tokens are signed with, as they are now
  // (the signaling-credentials dialog may change them), read at every token;
  // replaces the settings' pair. Main thread.
  void setSigningCredentialsSource(std::function<std::pair<std::string, std::string>()> source) {
    signingCredentialsSource_ = std::move(source);
  }
  // Controller: join tokens from the account service while signed in (a
  // local token when it gives none), renewed there too. Main thread.
  void setAccountTokenSource(AccountTokenSource source) { accountTokenSource_ = std::move(source); }
  // Controller: a full room is taken over through the account service while
  // signed in (else the seat is waited for). Main thread.
  void setAccountTakeoverSource(AccountTakeoverSource source) { takeover_.setSource(std::move(source)); }
  // Controller: the live channel's result of a takeover request (any window's;
  // only the one that asked acts on it).
  void onLiveTakeoverResult(const std::string& reqId, bool ready) {
    if (isController_) takeover_.onResult(reqId, ready);
  }
  // Controller: nothing runs or is about to: out of the channel, no join,
  // takeover, automatic rejoin or files-only send under way.
  bool sessionOver() const {
    return isController_ && !shuttingDown_ && !inChannel_ && !joinPending_ && !takeover_.busy() &&
           !controllerRejoin_.pending() && !controllerRejoin_.waitingForSeat() && !filesOnly_->active();
  }
  // Host: another device of the account takes over: whoever is in the room
  // (paired or not) is told "pair:taken" and loses its access; a host out of
  // its channel goes back at once. The caller then answers the service.
  void hostHandleTakeoverRequest();
  // Host: the source changed (a welcome, a sign-out); the pairing and the
  // published state follow it.
  void accountPairKeyChanged();
  std::string accountPairKey() const;

  // Controller, files-only sessions: the home window sends one file to a
  // device without controlling it. Joins `device` and sends `path` once the
  // host granted files by account; false, with the reason shown, when it
  // cannot start (a connection under way, no account key, the join refused).
  bool startFilesOnlySession(const std::string& device, const std::string& path);
  bool fileOnlySession() const { return filesOnly_->active(); }
  const std::string& fileOnlyPath() const { return filesOnly_->path(); }
  // Ends a files-only session with `text`, leaving the channel.
  void finishFileOnlySession(const std::string& text) { filesOnly_->finish(text); }
  // The home window's send over this session's connection: false (the
  // reason shown here) when it cannot send now.
  bool sendFileFromHome(const std::string& path);
  // An engine, and neither in the channel nor joining it: a join may start.
  bool canJoin() const { return engine_ && !shuttingDown_ && !inChannel_ && !joinPending_; }
  const FileTransfer& files() const { return *files_; }

  // The status line: shown in the window, logged as "[状态] <loggable>".
  void updateStatus(const std::string& shown, const std::string& loggable);
  void updateStatus(const std::string& text) { updateStatus(text, text); }

  bool isController() const { return isController_; }
  bool inChannel() const override { return inChannel_; }
  bool joining() const { return joinPending_; }
  bool paired() const override;
  const std::string& localUserId() const { return localUserId_; }
  const std::string& remoteUserId() const { return channel_.remoteUserId(); }
  const std::string& joinedChannelId() const { return joinedChannelId_; }
  std::string deviceId() { return deviceIds_.deviceId(); }
  HostPairing& hostPairing() { return hostPairing_; }
  orvan::OrvanRTCEngine* engine() { return engine_.get(); }

  // Controller: the receive statistics of the host's media, formatted.
  std::string statisticsLine() const;

  // Host: hands the current host state to the publisher when it changed.
  void publishHostState();

 private:
  // IControlTransport
  int sendText(const std::string& toUser, const std::string& text) override;
  // IPeerGate
  std::string authorizedPeer() const override { return hostPairing_.authorizedPeer(); }
  // Controller: a files-only session, to which the host says nothing but files.
  bool authorizedFilesOnly() const override {
    return isController_ ? filesOnly_->active() : hostPairing_.authorizedFilesOnly();
  }
  bool takeLostPeerNotice(const std::string& user) override { return hostPairing_.takeLostPeerNotice(user); }
  // IControlRoutes: pairing here, the rest to extraRoutes_.
  void onPairMessage(const std::string& from, const std::string& text) override;
  void onCursorMessage(const std::string& rest) override;
  void onCursorPositionMessage(const std::string& rest) override;
  void onClipMessage(const std::string& from, const std::string& text) override;
  void onPrivacyMessage(const std::string& from, const std::string& text) override;
  void onPeerSystem(const std::string& os) override;
  void onCapsLock(bool on) override;
  void onKeyboardMessage(const std::string& from, const std::string& text) override;
  void onInputSourceMessage(const std::string& from, const std::string& text) override;
  void onDialogMessage(const std::string& from, const std::string& text) override;
  void onDockMessage(const std::string& from, const std::string& text) override;
  void onHostName(const std::string& name) override;
  void onLockMessage(const std::string& from, const std::string& text) override;
  void onScreenMessage(const std::string& from, const std::string& text) override;
  void onEncoderMessage(const std::string& from, const std::string& text) override;
  void onFileMessage(const std::string& from, const std::string& text) override;
  void onStatus(const std::string& text) override { updateStatus(text); }
  // IHostPairingDelegate
  void onAccessGranted(const std::string& user, bool filesOnly) override;
  void onAccessRevoked(const std::string& user) override;
  void onPinChanged(const std::string& pin) override;
  void onStatus(const std::string& shown, const std::string& loggable) override { updateStatus(shown, loggable); }
  // IControllerPairingDelegate
  void promptPin(const std::string& message, std::function<void(std::optional<std::string>)> done) override;
  void promptPassword(const std::string& message, std::function<void(PasswordDialogAnswer)> done) override;
  void showAlert(const std::string& title, const std::string& text) override { view_.showAlert(title, text); }
  void onPaired() override;
  void onSessionEnded(const std::string& title, const std::string& text) override;
  void onMediaLost(const std::string& reason) override;
  void onFilesOnlyRefused(const std::string& text) override { filesOnly_->finish(text); }
  // IHostRejoinTarget
  bool shuttingDown() const override { return shuttingDown_; }
  bool engineReady() const override { return engine_ && engine_->isValid(); }
  bool joinPending() const override { return joinPending_; }
  double lastJoinStartedAt() const override { return lastJoinStartedAt_; }
  void rejoin() override;
  // IControllerRejoinTarget
  bool canRejoin() const override { return engine_ && !shuttingDown_ && !inChannel_ && !joinPending_; }
  void showRejoinStatus(const std::string& text) override { updateStatus(text); }
  void showRejoinAlert(const std::string& title, const std::string& text) override { view_.showAlert(title, text); }
  // IAccountTakeoverTarget
  bool takeoverShuttingDown() const override { return shuttingDown_; }
  bool takeoverInChannel() const override { return inChannel_; }
  bool takeoverJoinPending() const override { return joinPending_; }
  bool takeoverJoin(const std::string& device) override;
  void showTakeoverStatus(const std::string& text) override { updateStatus(text); }
  void showTakeoverAlert(const std::string& title, const std::string& text) override { view_.showAlert(title, text); }
  // IMediaLossTarget
  bool watchingMedia() const override { return inChannel_ && !shuttingDown_; }
  void showMediaStatus(const std::string& text) override { updateStatus(text); }
  void leaveAfterMediaLoss() override { leaveChannel(); }
  void showMediaLossNotice(const std::string& title, const std::string& text) override {
    view_.showSessionEnded(title, text);
  }
  std::string accessHolder() const override { return hostPairing_.authorizedPeer(); }
  void revokeLostController(const std::string& user) override;
  // IFileSession (inChannel above)
  std::string peerUserId() const override { return remoteUserId(); }
  bool peerMayExchangeFiles() const override;
  std::string channelId() const override { return joinedChannelId_; }
  bool mediaReconnecting() const override { return mediaLoss_.reconnecting(); }
  void sendFileReply(const std::string& to, const std::string& text) override { channel_.sendTo(to, text); }
  bool receiveAllowed() const override { return !receiveAllowed_ || receiveAllowed_(); }
  // IFileSendLink: called on the file-send worker.
  int sendData(const std::vector<uint8_t>& chunk, const std::string& peer) override;
  int sendControl(const std::string& peer, const std::string& text) override;
  // IFileTransferView
  void showStatus(const std::string& text) override { updateStatus(text); }
  void showProgress(const std::string& title, uint64_t done, uint64_t total, double mbps) override {
    view_.showTransferProgress(title, done, total, mbps);
  }
  void showFinished(const std::string& text, bool ok, const std::string& path) override {
    view_.showTransferFinished(text, ok, path);
  }
  void fileReceived(const std::string& path, const std::string& from) override { view_.showFileReceived(path, from); }
  // IFilesOnlySessionHost (showStatus above)
  bool joinForFilesOnly(const std::string& device) override;
  void endFilesOnlyConnection() override;

  void installCallbacks();
  void onJoinSuccess(const std::string& channel, const std::string& user, int elapsedMs);
  void onLeft(int seconds);
  // The signaling server warned that the join token runs out: a new one is
  // minted for the same channel and user and handed to the connection.
  void renewSignalingToken(int secondsLeft);
  void onConnectionState(int state, int reason);
  void controllerRoomFull();
  void onUserJoined(const std::string& user);
  void onUserLeft(const std::string& user);
  // Host: the controller with full access, if any, is the one whose input
  // the route plays.
  void syncInputPeer();
  // Host: `user` sat in the channel too long without pairing.
  void evictUnpaired(const std::string& user);
  void refreshStatistics();
  void logSendStatistics();
  void startSendStatsLog();
  void stopSendStatsLog();
  void peerWaitCheck();
  void startScreenCapture();
  void stopScreenCapture();
  std::string makeToken(const std::string& channel, const std::string& user) const;
  // The join once its token is known (empty: none could be made).
  void finishJoin(const std::string& channel, const std::string& user, const std::string& token);
  void log(const std::string& line) const;
  // The session log of the pairing areas: silent while the dispatcher keeps
  // a flood quiet.
  SessionLogSink quietableLog();
  // Runs `task` on the main queue unless the engine is shutting down then.
  void post(std::function<void()> task);

  const bool isController_;
  SessionSettings settings_;
  DeviceIdStore& deviceIds_;
  ISessionScheduler& scheduler_;
  ISessionView& view_;
  SessionLogSink log_;
  std::shared_ptr<bool> alive_;

  ControlChannel channel_;
  HostPairing hostPairing_;
  ControllerPairing controllerPairing_;
  ControlDispatcher dispatcher_;
  UnpairedSeatWatch seatWatch_;
  IControlRoutes* extraRoutes_ = nullptr;
  ISessionPeerObserver* peerObserver_ = nullptr;
  IHostInputSink* inputSink_ = nullptr;
  // Shared with the engine's input handler, which may outlive a call here.
  const std::shared_ptr<HostInputRoute> inputRoute_ = std::make_shared<HostInputRoute>(log_);
  IHostScreenCapture* hostCapture_ = nullptr;
  std::function<void(const HostStateSnapshot&)> hostStatePublisher_;
  std::optional<HostStateSnapshot> lastPublished_;

  // Held by the file-send worker around each data send and by teardown
  // while it takes the engine away.
  std::mutex engineSendLock_;
  std::unique_ptr<orvan::OrvanRTCEngine> engine_;
  std::string connUserSuffix_;
  // Read by the file-send worker too.
  std::atomic<bool> inChannel_{false};
  bool joinPending_ = false;
  std::atomic<bool> shuttingDown_{false};
  bool capturing_ = false;
  bool roomFullHandled_ = false;
  std::string joinedChannelId_;
  std::string joinedUserId_;
  std::string localUserId_;
  double joinedAt_ = 0;
  uint64_t statisticsTimer_ = 0;
  uint64_t sendStatsTimer_ = 0;
  uint64_t peerWaitTimer_ = 0;
  // The last join's arguments and start, for the rejoins.
  std::string lastJoinChannel_;
  std::string lastJoinUserOverride_;
  double lastJoinStartedAt_ = 0;

  HostAutoRejoin hostRejoin_;
  ControllerRejoin controllerRejoin_;
  AccountTakeover takeover_;
  // Host: the member told "pair:taken", removed by the server unless it left.
  uint64_t takenKickTimer_ = 0;
  MediaLossWatch mediaLoss_;
  std::function<std::string()> receiveFolder_;
  std::function<bool()> receiveAllowed_;
  std::function<std::string()> accountPairKeySource_;
  AccountTokenSource accountTokenSource_;
  std::function<std::pair<std::string, std::string>()> signingCredentialsSource_;
  bool tokenFromAccount_ = false;
  // Each join's number: a token that arrives for an older one is dropped.
  uint64_t joinGeneration_ = 0;
  // Last: its worker uses the members above until it is stopped.
  std::unique_ptr<FileTransfer> files_;
  // Hears from files_ how its send ended.
  std::unique_ptr<FilesOnlySession> filesOnly_;
};

}  // namespace kestov
