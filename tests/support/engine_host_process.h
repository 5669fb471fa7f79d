// Drives orvan-test-engine-host: one interactive engine in a child process,
// spoken to in JSON lines. Tests start several and let them call each other
// through a real signaling server on 127.0.0.1.
//
// Protocol. Every line is one JSON object. The host writes "ms" (its steady
// clock in milliseconds, comparable across processes of one machine) into
// every line it sends.
//
// Commands (stdin), each {"cmd": NAME, "id"?: any, ...}; each is answered by
// {"event":"reply","cmd":NAME,"id":..,"ok":bool,"error"?:text,...}:
//   init      {signalUrl, logPath?, iceServers?:[{url,username?,credential?}],
//              timeSpeed? (1), iceTimeSpeed? (1), signalingTimeSpeed? (1),
//              internalConfig? (path of orvan_sdk_internal.json; also the
//              process-wide one, as the application sets it),
//              loopbackOnly? (true), camera?:{width,height,fps,enabled,noisy},
//              packetDropper? (false: the network thread can drop, see loss),
//              microphone? (false), sdkAudio? (false: libwebrtc's test audio module;
//              true: the SDK's own on the sound server of PULSE_SERVER),
//              audioSource? (setAudioSourceType before initialize: 0 microphone,
//              1 system sound, 2 mixed; its result as audioSourceResult),
//              peerPollMs? (20: how often peer states are read for peerState),
//              mediaProxy?:{url, username?, password?} (orvan_set_media_proxy;
//              its result as mediaProxyResult)}
//             -> {result}: makes and initialises the engine with a synthetic camera
//   join      {channel, user, token, callType (0 ONE_TO_ONE, 1 GROUP, 2 MESH),
//             separateScreenTrack? (false), connection? (the default one)} -> {result}
//   leave     {connection? (the default one)} -> {result}
//   mediaOptions {publishStream?, publishAudio?, publishVideo?} (each true when
//             absent) -> {result}: updateChannelMediaOptions of the default connection
//   peers     -> {peers:[{peer, holder, state, dataChannel (the control channel is open),
//              receivesAudio, receivesVideo (the holder's receive switches)}]}
//   stats     {peer} -> {stats:{bytesSent, bytesReceived, audioBytesSent,
//              videoBytesSent, audioBytesReceived, videoBytesReceived,
//              framesEncoded, framesSent, videoRetransmittedBytesSent,
//              videoHeaderBytesSent, framesDecoded, totalEncodeTime, totalDecodeTime
//              (seconds), audioCodecSent, audioCodecReceived ("audio/opus",
//              with ";fmtp" when there is one), localCandidateType, localRelayProtocol,
//              remoteCandidateType}} read with GetStats on that peer's connection
//   closePeer {peer} -> ok false when there is no such connection: closes it
//              behind the engine's back
//   meshOffer {peer}: the engine's MESH re-offer to that member (kept while
//              its connection is recorded as connected)
//   watchLog  {text}: from now on every SDK log line containing text is sent
//              as {"event":"log","text":line}
//   sync      waits for an empty task on "engine_ctrl", then drains the
//              engine's queues: every event of work queued before it is
//              written before the reply
//   heap      -> {liveBytes, heldBytes}: bytes in live allocations and bytes the
//              allocator holds from the system (mallinfo2)
//   quit      releases the engine and exits 0 after the reply
//   sendInput {to, event:{t, x,y,w,h | b,a | dx,dy | k,a,m | text or hex}, connection?}
//             -> {result, json}: the typed send of that event and the text it sent
//   sendInputBurst {to, count, intervalUs} -> {sentUs:[...]}: mouse moves whose
//             sequence number is x + 10000 * y, one every intervalUs
//   sendMessage {to, text, connection?} -> {result}
//   sendCursor {x, y, visible, cursorId, kind, width, height, hotspotX, hotspotY, imageSize}
//   sendData  {to, size, chunk? (65536), seed? (0), reliable? (true), connection?}
//             -> {result, sent, chunks, hash, startUs, endUs}: `size` pattern bytes
//             in sendData calls of `chunk` bytes, waiting out a full send buffer;
//             `hash` is the stream hash below of all bytes sent
// The stream hash (`hash`, `totalHash`; StreamHash in
// tests/engine/engine_host_messaging.h) is FNV-1a 64 taken over 64-bit words,
// not over bytes: h starts at 0xcbf29ce484222325; the stream is cut into
// 8-byte words from its first byte on, however it was sent in pieces; each
// whole word, read little-endian (byte i of the word is bits 8i..8i+7), gives
// h = (h XOR word) * 0x100000001b3 mod 2^64; the 0 to 7 bytes left at the end
// are not padded but taken one by one, h = (h XOR byte) * 0x100000001b3 mod
// 2^64. The text is h as 16 lower-case hex digits. An empty stream gives
// "cbf29ce484222325"; a stream of fewer than 8 bytes gives plain FNV-1a 64.
//   inputCallback {mode: "emit" | "record" | "none"}: "record" keeps burst
//             arrivals for takeInputRecord instead of emitting; "none" clears it
//   dataCallback {enabled}: enabled starts a new record of what arrives (data
//             events count total and totalHash from zero again)
//   takeInputRecord -> {records:[[sequence, us], ...]}
//   closeDataChannels {peer} -> ok false without such a peer: closes both channels
//   sendRaw   {to, text, via? ("dataChannel" | "signaling"), ch?} -> {result}: `text` as
//             it is, on the data channel or as a MESSAGE on sub-channel `ch`
//   engineStats {peer} -> {local, remote, downlink}: the engine's statistics
//              getters for the default connection (remote: from `peer`)
//   sendCap   {bps, scaleDownBy? (1)} -> {peers}: caps every camera sender
//   statsCost {peer, requests? (100), rounds? (3), spacingMs? (60)} -> {bareUs:[..],
//              engineUs:[..], monitorTickUs}: CPU per statistics report, bare
//              GetStats and the engine's road, per round; CPU per monitor pass
//   loss      {percent} -> {dropped}: the share of outgoing datagrams dropped
//              (init with packetDropper: true)
//   impair    {delayMs, randomLossPercent, burstLossPercent} -> {sent, lost}: delay
//              and loss of every datagram sent (init with impairment: true)
//   (init also takes fieldTrials? ({orvanMods (true), referenceDiagnostics (false)}):
//              installs the SDK's field-trial text built from internalConfig;
//              orvanMods false leaves our own trials out, for a reference run,
//              but for the diagnostics trial (lines only) with referenceDiagnostics)
//   room      -> {room:{inChannel, publishState, audioAllowed, videoAllowed,
//              participants:[{user, lowStream, publishing}], remoteMedia:[{user,
//              videoEnabled, audioEnabled, screen, videoState, audioState}]}}
//              of the default session
//   microphone {enabled} -> {result}; xorKey {key} -> {result}
//   audioSource {type} -> {result}: setAudioSourceType through the public interface
//   muteRemote {user, video (true), mute (true)} -> {result} on the default session
//   dualStream {enabled (true), width, height, fps, kbps} -> {result}
//   streamType {user, low (true)} -> {result}
//   watchVideo {peer}: draws that peer's camera into a renderer that checks the
//              picture (the synthetic camera's chroma and vertical gradient)
//   videoSeen -> {video:{frames, pictures}} of that renderer
//   firstFrames {users:[...]} -> {ok}: a view for each user that only reports
//              its first frame (event firstRemoteVideoFrame)
//   renewToken {token, connection?} -> {result}
//   peerConfigure {deviceId} -> {result}: configurePeerServer
//   peerConnect {url, name, apiKey} -> {result}; peerDisconnect -> {result}
//   callPeer {peer} -> {result}; answerPeer {peer, accept (true)} -> {result};
//   hangupPeer -> {result}
//   view      {x?, y?, width? (320), height? (240)} -> {window, renderer ("gl",
//              "software" or "" for none)}: a window on $DISPLAY and its
//              renderer from the renderer registry (ORVAN_RENDERER decides)
//   setupRemoteVideo {user, window (0: detach), connection?} -> {result}
//   clearRemoteVideo {user, connection?} -> {result}
//   setupLocalVideo {window (0: none)} -> {result}
//   viewStats {window} -> {presented, width, height} of its renderer
//   destroyWindow {window}: destroys the window behind its renderer's back
//   releaseView {window}: drops the host's hold on the renderer
//   cameraEnabled {enabled} -> {result} of setCameraEnabled
// init's camera {fake: true} takes the platform capturer over the fake
// cameras of ORVAN_FAKE_CAMERAS instead of the synthetic camera.
//   (init also takes desktop? ("pattern" (default): colour bars of the asked
//              size; "platform": the system's desktop capturer on $DISPLAY))
//   screenShare {width? (0), height? (0), fps? (30), screenId? (0), regionX?,
//              regionY?, regionWidth?, regionHeight? (0: whole screen)} -> {result}:
//              startScreenCapture; stopScreenShare -> {result}
//   encoderConfig {width, height, fps, maxBitrate} -> {result}
//   geometry  -> {geometry:{valid, screenLeft, screenTop, screenWidth,
//              screenHeight, encodedWidth, encodedHeight}}
//   showRemote {display, width, height} -> {window}: a window at the top-left
//              of that X display where the render interceptor draws every
//              remote camera frame with the GL renderer
//   remoteShown -> {frames, width, height} of that window
//   timeCodes {enabled (true)}: a capture interceptor notes the time code
//              (tests/support/time_code.h) of every captured frame
//   takeTimeCodes -> {captured:[[code, us, frameUs], ...], shown:[...],
//              presented:[...]}: each code's first captured frame, first frame
//              handed to showRemote's renderer and first frame it presented,
//              with the steady clock and the frame's own timestamp (µs)
// Events (stdout):
//   connectionState {state, reason, message}; joinSuccess {channel, user};
//   leave {seconds}; localConnectionState {state}; error {code, message};
//   remoteVideoEnabled / remoteAudioEnabled {user, enabled};
//   peerState {peer, holder, state}: a holder appeared or changed its state
//     ("new", "connecting", "connected", "disconnected", "failed", "closed");
//     `holder` is the holder's serial number, so a replaced connection has a new one;
//   peerGone {peer}; log {text}; localReceive {user, video, enabled};
//   message {from, text}: onMessageReceived;
//   input {from, json, type (parseInputEvent's result), us};
//   data {from, size, hash, seq, total, totalHash, us}: one received piece;
//     seq counts pieces per sender, total and totalHash cover all its bytes so far.
//   userJoined {user}; userLeave {user, reason};
//   remoteVideoState / remoteAudioState {user, state, reason};
//   remoteScreenShare {user, state}; remotePublish {user, publishing};
//   publishPermission {audio, video, source}; publishState {state, reason};
//   kicked {reason, code, ruleId}; tokenWillExpire {seconds}; tokenExpired;
//   networkQuality {uplink, downlink, user}; firstRemoteVideo / firstRemoteAudio
//   {user, elapsedMs}; remoteVideoSize {user, width, height};
//   firstLocalVideo / firstLocalAudio {elapsedMs};
//   peerServerConnected {peer}; peerServerDisconnected; peerList {peers:[{peer,
//   name, online}]}; peerOnline {peer, name}; peerOffline {peer};
//   incomingCall {peer, name};
//   firstRemoteVideoFrame {user, width, height, elapsedMs}: a bound view drew
//   the user's first frame;
//   screenShareStarted; screenShareStopped {reason}.
// "us" fields are the steady clock in microseconds.
// A new command is one entry in the host's command table; a new event one
// more handler method.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvan::test {

class TempDir;

class EngineHostProcess {
 public:
  using Json = nlohmann::json;
  using Predicate = std::function<bool(const Json&)>;

  // Starts `binaryPath`; `name` labels its stderr and engine logs. Check started().
  EngineHostProcess(std::string binaryPath, std::string name);
  // Sends quit, waits a little, then kills.
  ~EngineHostProcess();
  EngineHostProcess(const EngineHostProcess&) = delete;
  EngineHostProcess& operator=(const EngineHostProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  // A folder of the host's own (engine logs, its stderr).
  const std::string& directory() const;

  // Sends `command` with a fresh id and waits for its reply; a null value
  // when none came in time.
  Json request(Json command, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends `command` without waiting.
  void send(const Json& command);

  // init with this host's log folder added.
  Json init(Json settings);

  // Every event so far (replies included), in arrival order.
  std::vector<Json> events() const;
  size_t eventCount() const;
  // The first event at index >= `from` that `match` accepts, waiting up to
  // `timeout`; a null value when none came.
  Json waitFor(const Predicate& match, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               size_t from = 0);
  // Events named `event` whose members equal those of `fields`.
  static Predicate is(const std::string& event, const Json& fields = Json::object());
  int count(const Predicate& match) const;

  // The host's stderr and the engine's log files, for failure messages.
  std::string logText() const;

  // SIGSTOP / SIGCONT: freezes the whole engine, as a hung peer would look.
  void pause();
  void resume();

 private:
  void readLoop();

  std::string name_;
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::thread reader_;
  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  bool closed_ = false;
  int nextId_ = 1;
};

}  // namespace orvan::test
