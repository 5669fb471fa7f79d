#include "streaming/playback/puller_interface.h"

#include <cctype>
#include <mutex>

#include "internal/webrtc_compat.h"
#include "platform/network_reachability.h"
#include "streaming/live_push/rtmp_url.h"

namespace orvan {

const char* PullStateName(PullStreamingState state) {
  switch (state) {
    case PullStreamingState::IDLE: return "IDLE";
    case PullStreamingState::CONNECTING: return "CONNECTING";
    case PullStreamingState::BUFFERING: return "BUFFERING";
    case PullStreamingState::PLAYING: return "PLAYING";
    case PullStreamingState::RECONNECTING: return "RECONNECTING";
    case PullStreamingState::PAUSED: return "PAUSED";
    case PullStreamingState::STOPPED: return "STOPPED";
    case PullStreamingState::FAILED: return "FAILED";
  }
  return "UNKNOWN";
}

namespace internal {
namespace {

// A status text with every address in it redacted (stream name, query and
// user information may be keys): the application gets the text as it is.
std::string RedactAddresses(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (size_t sep = text.find("://"); sep != std::string::npos; sep = text.find("://", pos)) {
    size_t start = sep;
    while (start > pos && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    size_t end = text.find_first_of(" \t\n", sep);
    if (end == std::string::npos) end = text.size();
    out += text.substr(pos, start - pos) + RedactStreamUrl(text.substr(start, end - start));
    pos = end;
  }
  return out + text.substr(pos);
}

}  // namespace

void IPuller::setStartPositionMs(int64_t positionMs) {
  RTC_LOG(LS_WARNING) << "IPuller: setStartPositionMs(" << positionMs
                      << ") IGNORED — this puller cannot start at an offset";
}

void IPuller::debugTriggerRebuild() {
  RTC_LOG(LS_WARNING) << "IPuller: debugTriggerRebuild() IGNORED — this "
                      << "puller has no rebuild path";
}

void IPuller::setReconnectPolicy(int maxAttempts, int64_t intervalMs) {
  RTC_LOG(LS_WARNING) << "IPuller: setReconnectPolicy(" << maxAttempts << ", " << intervalMs
                      << "ms) IGNORED — this puller does " << "not implement reconnect";
}

void IPuller::dispatchState(PullStreamingState state, const std::string& message,
                            const PullExtras& extras) {
  RTC_LOG(LS_INFO) << "[PULLER] state=" << PullStateName(state) << ", msg=" << RedactAddresses(message);
  notify([&](IPullerListener& l) { l.onPullStateUpdate(state, message, extras); });
}

void IPuller::dispatchError(const StreamingError& error) {
  RTC_LOG(LS_ERROR) << "[PULLER] error: " << RedactAddresses(error.message);
  notify([&](IPullerListener& l) { l.onPullError(error); });
}

void IPuller::dispatchError(int32_t code, const std::string& message) {
  StreamingError error;
  error.code = code;
  error.message = message;
  dispatchError(error);
}

void IPuller::dispatchPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) {
  RTC_LOG(LS_INFO) << "[PULLER] playback finished at " << positionMs << "ms of " << durationMs << "ms"
                   << (loopUnavailable ? " (loop unavailable)" : "");
  notify([&](IPullerListener& l) { l.onPlaybackFinished(positionMs, durationMs, loopUnavailable); });
}

void IPuller::dispatchPlaybackStallStateChanged(bool stalled, const std::string& reason) {
  RTC_LOG(LS_WARNING) << "[PULLER] playback " << (stalled ? "STALLED" : "resumed") << " (" << reason
                      << ")";
  notify([&](IPullerListener& l) { l.onPlaybackStallStateChanged(stalled, reason); });
}

void IPuller::dispatchReconnectState(bool reconnecting, int attempt, int maxAttempts,
                                     const std::string& protocol, bool videoAvailable,
                                     const std::string& detail) {
  const int a = (maxAttempts > 0 && maxAttempts < attempt) ? maxAttempts : attempt;
  if (a == 0) return;
  const int flag = reconnecting ? 1 : 0;
  if (flag == lastReconnectReported_ && (!reconnecting || a == lastReconnectAttempt_)) return;
  lastReconnectReported_ = flag;
  lastReconnectAttempt_ = a;
  ReconnectInfo info;
  info.reconnecting = reconnecting;
  info.attempt = a;
  info.maxAttempts = maxAttempts;
  info.protocol = protocol;
  info.networkAvailable = NetworkReachability().available();
  info.videoAvailable = videoAvailable;
  RTC_LOG(LS_INFO) << "[PULLER] reconnect " << (reconnecting ? "IN" : "OUT") << " " << a << "/"
                   << maxAttempts << " proto=" << protocol << " net=" << (info.networkAvailable ? 1 : 0)
                   << " video=" << (videoAvailable ? 1 : 0) << " detail=" << detail;
  notify([&](IPullerListener& l) { l.onReconnectStateChanged(info, detail); });
}

bool IPuller::videoSizeChanged(int width, int height, int rotation, int* outWidth, int* outHeight) {
  if (width < 1 || height < 1) return false;
  const uint64_t key = (uint64_t(width) << 40) | (uint64_t(height) << 16) |
                       (uint64_t(rotation & 511) + 1);
  if (key == lastVideoSizeKey_) return false;
  lastVideoSizeKey_ = key;
  const bool swap = rotation == 90 || rotation == 270;
  *outWidth = swap ? height : width;
  *outHeight = swap ? width : height;
  RTC_LOG(LS_WARNING) << "[PULLER] video size: decoded " << width << "x" << height << ", rotation "
                      << rotation << " deg (renderer-corrected)" << " -> display " << *outWidth << "x"
                      << *outHeight;
  return true;
}

namespace {
std::mutex& WhepFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}
WhepPullerFactory& WhepFactory() {
  static WhepPullerFactory factory;
  return factory;
}
std::mutex gAdapterMutex;
void* gAdapter = nullptr;
}  // namespace

std::unique_ptr<IPuller> PullerFactory::createWhepPuller() {
  std::lock_guard<std::mutex> lock(WhepFactoryMutex());
  return WhepFactory() ? WhepFactory()() : nullptr;
}

void PullerFactory::installWhepFactory(WhepPullerFactory factory) {
  std::lock_guard<std::mutex> lock(WhepFactoryMutex());
  WhepFactory() = std::move(factory);
}

}  // namespace internal
}  // namespace orvan

extern "C" {
__attribute__((visibility("default"))) void orvan_register_rtmp_player_adapter(void* adapter) {
  std::lock_guard<std::mutex> lock(orvan::internal::gAdapterMutex);
  orvan::internal::gAdapter = adapter;
}
__attribute__((visibility("default"))) void* orvan_get_rtmp_player_adapter() {
  std::lock_guard<std::mutex> lock(orvan::internal::gAdapterMutex);
  return orvan::internal::gAdapter;
}
}
