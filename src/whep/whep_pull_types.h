// What a WHEP player is configured with and what it reports to its owner.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvan/streaming_types.h"

namespace orvan::internal {

// The player's state as its owner sees it (the pull states of the public API).
enum class WhepPullState : int32_t {
  kIdle = 0,
  kConnecting = 1,
  kBuffering = 2,
  kPlaying = 3,
  kReconnecting = 4,
  kPaused = 5,
  kStopped = 6,
  kFailed = 7,
};

// "IDLE", "CONNECTING", ... ("UNKNOWN" for other values).
const char* WhepPullStateName(WhepPullState state);

// Error codes of the player's terminal failures (StreamingError::reportedCode).
inline constexpr int32_t kWhepRetriesExhaustedCode = 9008;
inline constexpr int32_t kWhepRejectedByServerCode = 9009;

// Slots of one session: indices 0..kWhepMaxSlots-1.
inline constexpr int kWhepMaxSlots = 34;

struct WhepPullConfig {
  // Receive slots (pairs of audio and video transceivers); 1..34.
  int slotCount = 1;
  // One stream carried through the session mode: the play URL's stream is
  // bound to slot 0 of a session opened on the same path.
  bool sessionOnly = false;
  // Session-only mode: how long slot 0's source may take to go live.
  int slotSourceWaitMs = 5000;
  // A session without any media for 10 s is ended (and reconnected).
  bool noMediaWatchdog = true;
  bool receiveAudio = true;
  bool receiveVideo = true;
  // Hexadecimal XOR key of the publisher's frame scrambling; empty: none.
  std::string xorKey;
  int maxRetryCount = 6;
  int64_t retryDelayMs = 4000;
  // Reconnect without a count limit, with backoff, inside a 20-minute window.
  bool persistentReconnect = false;
  int audioJitterMinDelayMs = 150;
  // Play out through the conference audio scene (feeds the echo canceller).
  bool playoutEchoReference = false;
  // Host header of every request to an nginx node; empty: none.
  std::string vhost;
  // STUN/TURN URLs for ICE; none by default (host candidates only).
  std::vector<std::string> iceServers;
  // Sent as a bearer token with every request; never logged.
  std::string bearerToken;
};

struct WhepReconnectInfo {
  bool entering = false;
  int attempt = 0;
  // 0: no count limit (persistent policy).
  int maxAttempts = 0;
  std::string protocol;
  bool networkAvailable = true;
  bool videoAvailable = true;
};

// Threads: every callback runs on the player's callback queue "whep_cb", in
// the order posted; a callback may call the player's public operations except
// release(), stopPull() and startPull() (which join threads that may be
// waiting for this queue).
class IWhepPullerListener {
 public:
  virtual ~IWhepPullerListener() = default;
  virtual void onPullStateUpdate(WhepPullState state, const std::string& message,
                                 const std::map<std::string, std::string>& extra) {}
  virtual void onPullError(const StreamingError& error) {}
  virtual void onFirstVideoFrame(int width, int height) {}
  virtual void onFirstAudioFrame(int sampleRate, int channels) {}
  virtual void onReconnectStateChanged(const WhepReconnectInfo& info, const std::string& detail) {}
  virtual void onPlaybackStallStateChanged(bool stalled, const std::string& reason) {}
  virtual void onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) {}
};

// How the first connect of a startPull ended (waitForConnectOutcome), for
// owners that fall back to another way of receiving.
enum class WhepConnectOutcome : int32_t {
  kUp = 0,        // ICE connected: media can flow
  kRejected = 1,  // the offer was refused with 400, 401, 404 or 410 (no retry)
  kFailed = 2,    // the first attempt failed otherwise (the player reconnects)
  kStopped = 3,   // stopPull or release came first, or nothing was started
  kTimedOut = 4,  // none of the above within the wait
};

}  // namespace orvan::internal
