#include "c_api/streaming_manager_session.h"

#include "c_api/streaming_qoe.h"
#include "orvan/sdk_version.h"
#include "rtc_base/logging.h"

namespace orvan::capi {
namespace {

constexpr int kConfigTexts = 10;

}  // namespace

// The manager's events as C callbacks and telemetry; holds only the
// session's entry, so an event racing a destroy finds the session gone and is
// dropped. Attached for the session's life: the telemetry hears the events
// whether or not the application installed callbacks.
class StreamingManagerSession::Listener : public IStreamingListener {
 public:
  explicit Listener(SessionRef<StreamingManagerSession> entry) : entry_(std::move(entry)) {}

  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>&) override {
    std::shared_ptr<StreamingManagerSession> session = Entry::lock(entry_);
    if (!session) return;
    session->reportState(state, message);
    session->gate_.invoke([&](const OrvanStreamingEventCallbacks& record) {
      if (record.on_state_update) {
        record.on_state_update(record.user_data, static_cast<OrvanStreamingState>(state), message.c_str());
      }
    });
  }

  void onError(const StreamingError& error) override {
    std::shared_ptr<StreamingManagerSession> session = Entry::lock(entry_);
    if (!session) return;
    session->reportError(error);
    session->gate_.invoke([&](const OrvanStreamingEventCallbacks& record) {
      if (record.on_error) record.on_error(record.user_data, error.code, error.message.c_str());
    });
  }

  void onScreenCaptureFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    if (!frame) return;
    std::shared_ptr<StreamingManagerSession> session = Entry::lock(entry_);
    if (!session || !session->gate_.installed()) return;
    SessionRef<StreamingManagerSession> entry = entry_;
    session->frames_.offer([entry, frame] {
      std::shared_ptr<StreamingManagerSession> pinned = Entry::lock(entry);
      if (!pinned) return;
      pinned->gate_.invoke([&](const OrvanStreamingEventCallbacks& record) {
        if (record.on_screen_capture_frame) {
          record.on_screen_capture_frame(record.user_data, frame->dataY(), frame->width(), frame->height(),
                                         frame->strideY(), frame->timestampNs());
        }
      });
    });
  }

 private:
  const SessionRef<StreamingManagerSession> entry_;
};

std::shared_ptr<StreamingManagerSession> StreamingManagerSession::create() {
  std::shared_ptr<StreamingManagerSession> session(new StreamingManagerSession());
  session->selfEntry_ = std::make_shared<Entry>(session);
  session->listener_ = std::make_unique<Listener>(session->selfEntry_);
  session->manager_->setStreamingListener(session->listener_.get());
  return session;
}

StreamingManagerSession::StreamingManagerSession()
    : manager_(std::make_unique<internal::StreamingManagerImpl>()), texts_(new std::string[kConfigTexts]) {
  // The manager outlives the observer (see the destructor), so its samples may read it directly.
  IStreamingManager* manager = manager_.get();
  qoe_ = std::make_unique<qoe::QoeLiveSessionObserver>(
      getSdkVersion(), [manager](qoe::QoeLiveBinder::SampleInput& sample) {
        const StreamingStats stats = manager->getStats();
        FillLiveQoeSample(stats, sample);
        sample.qualityLimitation = stats.qualityLimitationReason;
        return true;
      });
}

StreamingManagerSession::~StreamingManagerSession() {
  manager_->setStreamingListener(nullptr);
  manager_->release();
  // Ends a push still open as stopped by the user and sends the last records.
  qoe_.reset();
  frames_.shutdown();
  manager_.reset();
}

void StreamingManagerSession::setCallbacks(const OrvanStreamingEventCallbacks* callbacks) {
  gate_.set(callbacks ? std::make_shared<const OrvanStreamingEventCallbacks>(*callbacks) : nullptr);
}

int StreamingManagerSession::startStreaming() {
  const StreamConfig config = manager_->getStreamConfig();
  std::lock_guard<std::mutex> lock(qoeMutex_);
  const int result = manager_->startStreaming();
  if (result == 0) qoe_->onStart(PushQoeStartInfo(config));
  return result;
}

void StreamingManagerSession::stopStreaming() {
  manager_->stopStreaming();
  std::lock_guard<std::mutex> lock(qoeMutex_);
  qoe_->onStopped("USER_STOP");
}

void StreamingManagerSession::reportError(const StreamingError& error) {
  std::lock_guard<std::mutex> lock(qoeMutex_);
  qoe_->onError(error.code, error.message);
  // Some failures of a start end the push with an error alone, without a
  // state event: the telemetry session ends with them all the same.
  if (manager_->getStreamingState() == StreamingState::FAILED) qoe_->onFailed("ERROR");
}

void StreamingManagerSession::reportState(StreamingState state, const std::string& message) {
  std::lock_guard<std::mutex> lock(qoeMutex_);
  switch (state) {
    case StreamingState::STREAMING:
      qoe_->onConnected();
      break;
    case StreamingState::RECONNECTING:
      qoe_->onReconnecting();
      break;
    case StreamingState::STOPPED:
      // A push stops only through stopStreaming (or the handle's destroy),
      // which end the telemetry session themselves; the publisher's report
      // arrives later on the listener thread, possibly after a new push
      // began, and must not end that one.
      break;
    case StreamingState::FAILED:
      // The publisher reports its failure before the matching error: the
      // session ends here, so the failure carries the publisher's text now.
      if (!message.empty()) qoe_->onError(PushFailureCode(message), message);
      qoe_->onFailed("ERROR");
      break;
    default:
      break;
  }
}

void StreamingManagerSession::fillConfig(const StreamConfig& config, OrvanStreamConfig* out) {
  std::lock_guard<std::mutex> lock(textsMutex_);
  std::string* t = texts_.get();
  t[0] = config.host;
  t[1] = config.appName;
  t[2] = config.streamName;
  t[3] = config.streamKey;
  t[4] = config.tarvikAppKey;
  t[5] = config.tarvikRsName;
  t[6] = config.token;
  t[7] = config.nginxT;
  t[8] = config.nginxToken;
  *out = OrvanStreamConfig{};
  out->width = config.width;
  out->height = config.height;
  out->fps = config.fps;
  out->video_bitrate = config.videoBitrate;
  out->audio_bitrate = config.audioBitrate;
  out->audio_sample_rate = config.audioSampleRate;
  out->audio_stereo = config.stereo;
  out->audio_source_type = config.audioSourceType;
  out->protocol = config.protocol;
  out->host = t[0].c_str();
  out->port = config.port;
  out->app_name = t[1].c_str();
  out->stream_name = t[2].c_str();
  out->stream_key = t[3].c_str();
  out->enable_tarvik = config.enableTarvik;
  out->tarvik_app_key = t[4].c_str();
  out->tarvik_rs_name = t[5].c_str();
  out->use_local_server = config.useLocalServer;
  out->token = t[6].c_str();
  out->nginx_t = t[7].c_str();
  out->nginx_token = t[8].c_str();
  out->video_codec = config.videoCodec == 1 ? 1 : 0;
  out->audio_codec = config.audioCodec == 1 ? 1 : 0;
}

}  // namespace orvan::capi
