#include "whep_fixture.h"

#include "internal/webrtc_compat.h"
#include "rtc/rtc_runtime.h"
#include "rtc/video_frame_conversion.h"
#include "support/wait_until.h"

namespace orvan::test {

void PatternView::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return;
  if (std::optional<webrtc::VideoFrame> copy = internal::ToWebRtcVideoFrame(*frame)) tally_.count(*copy);
}

void RecordingPullListener::onPullStateUpdate(internal::WhepPullState state, const std::string& message,
                                              const std::map<std::string, std::string>&) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.emplace_back(state, message);
}

void RecordingPullListener::onPullError(const StreamingError& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(error);
}

void RecordingPullListener::onFirstVideoFrame(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  firstVideo_ = {width, height};
}

void RecordingPullListener::onFirstAudioFrame(int sampleRate, int channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  firstAudio_ = {sampleRate, channels};
}

void RecordingPullListener::onReconnectStateChanged(const internal::WhepReconnectInfo& info,
                                                    const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  reconnects_.push_back(std::string(info.entering ? "enter " : "leave ") + std::to_string(info.attempt) + "/" +
                        std::to_string(info.maxAttempts) + " " + detail);
}

bool RecordingPullListener::reached(internal::WhepPullState state, const std::string& message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [seen, text] : states_) {
    if (seen == state && (message.empty() || text == message)) return true;
  }
  return false;
}

std::vector<std::string> RecordingPullListener::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> all;
  for (const auto& [state, text] : states_) {
    all.push_back(std::string(internal::WhepPullStateName(state)) + " " + text);
  }
  return all;
}

std::vector<StreamingError> RecordingPullListener::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::string> RecordingPullListener::reconnects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reconnects_;
}

std::pair<int, int> RecordingPullListener::firstVideo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstVideo_;
}

std::pair<int, int> RecordingPullListener::firstAudio() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstAudio_;
}

std::string Describe(const RecordingPullListener& listener, const MediaServer& server) {
  std::string text = "states:";
  for (const std::string& line : listener.messages()) text += " [" + line + "]";
  text += " errors:";
  for (const StreamingError& error : listener.errors()) {
    text += " [" + error.message + " " + std::to_string(error.reportedCode) + "]";
  }
  text += " reconnects:";
  for (const std::string& line : listener.reconnects()) text += " [" + line + "]";
  return text + "\nserver log:\n" + server.log();
}

void WhepTest::SetUpTestSuite() { internal::SetSharedRuntimesLoopbackOnly(true); }

void WhepTest::SetUp() {
  webrtc::LogMessage::LogToDebug(webrtc::LS_NONE);
  ASSERT_TRUE(peerStack_.build(LoopbackH264StackOptions("pub")));
}

std::unique_ptr<MediaTestPeer> WhepTest::publish(const MediaServer& server, const std::string& stream,
                                                 PatternColour colour, const std::string& key) {
  auto peer = std::make_unique<MediaTestPeer>(peerStack_);
  peer->addPatternTrack(colour);
  peer->addAudioTrack();
  if (!key.empty()) peer->scrambleSending(key);
  peer->setBearerToken(MediaServer::token(stream));
  const RawAnswer answer = peer->negotiate(server.port(), "/whip/live/" + stream);
  EXPECT_EQ(answer.status, 201) << answer.head << answer.body;
  if (answer.status != 201) return nullptr;
  // Published once the server sees its frames arrive.
  const bool live = WaitUntil(
      [&] {
        const nlohmann::json streams = server.streams();
        if (!streams.contains("streams")) return false;
        for (const auto& entry : streams["streams"]) {
          if (entry.value("stream", "") != stream) continue;
          for (const auto& layer : entry.value("video", nlohmann::json::array())) {
            if (layer.value("live", false)) return true;
          }
        }
        return false;
      },
      kMediaWait);
  EXPECT_TRUE(live) << server.streams().dump();
  return peer;
}

internal::WhepPuller::Timings WhepTest::FastTimings() {
  internal::WhepPuller::Timings timings;
  timings.sessionUpWait = std::chrono::milliseconds(8000);
  timings.iceDisconnectedLimit = std::chrono::milliseconds(1500);
  timings.noMediaLimit = std::chrono::milliseconds(2500);
  timings.sourceRecheckFirst = std::chrono::milliseconds(1000);
  timings.sourceRecheckSecond = std::chrono::milliseconds(500);
  timings.reconnectWaitScale = 0.25;
  return timings;
}

}  // namespace orvan::test
