#include "classes/rtc_records.h"

#include <algorithm>
#include <cstring>

namespace orvan::internal {
namespace {

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The default encoder settings of OrvanRTCVideoEncoderConfigObjc::defaultConfig.
constexpr int32_t kDefaultWidth = 1280;
constexpr int32_t kDefaultHeight = 720;
constexpr int32_t kDefaultFps = 30;
constexpr int32_t kDefaultMinBitrateKbps = 600;
constexpr int32_t kDefaultMaxBitrateKbps = 2000;

}  // namespace

EngineConfigRecord::EngineConfigRecord(const OrvanRTCEngineConfigObjc& config) {
  for (const OrvanRTCIceServerObjc& server : config.iceServers) {
    ice_.push_back(OrvanIceServer{OrNull(server.url), OrNull(server.username), OrNull(server.credential)});
  }
  record_.app_id = OrNull(config.appId);
  record_.signaling_url = OrNull(config.signalingURL);
  record_.log_level = config.logLevel;
  record_.log_path = OrNull(config.logPath);
  record_.log_max_file_size_mb = config.logMaxFileSizeMB;
  record_.enable_proxy = config.enableTarvik ? 1 : 0;
  record_.proxy_app_key = OrNull(config.tarvikAppKey);
  record_.proxy_route_name = OrNull(config.tarvikRsName);
  record_.ice_servers = ice_.empty() ? nullptr : ice_.data();
  record_.ice_server_count = static_cast<int32_t>(ice_.size());
}

OrvanChannelMediaOptions ChannelOptionsRecord(const OrvanRTCChannelOptionsObjc* options) {
  OrvanChannelMediaOptions record;
  orvan_channel_media_options_init(&record);
  if (options == nullptr) return record;
  record.publish_audio = options->publishAudio;
  record.publish_video = options->publishVideo;
  record.publish_stream = options->publishStream;
  record.subscribe_remote_audio = options->subscribeRemoteAudio;
  record.subscribe_remote_video = options->subscribeRemoteVideo;
  record.auto_subscribe_audio = options->autoSubscribeAudio;
  record.auto_subscribe_video = options->autoSubscribeVideo;
  record.separate_screen_track = options->separateScreenTrack;
  return record;
}

OrvanRTCChannelOptionsObjc ChannelOptionsFromRecord(const OrvanChannelMediaOptions& record) {
  OrvanRTCChannelOptionsObjc options;
  options.publishAudio = record.publish_audio != 0;
  options.publishVideo = record.publish_video != 0;
  options.publishStream = record.publish_stream != 0;
  options.subscribeRemoteAudio = record.subscribe_remote_audio != 0;
  options.subscribeRemoteVideo = record.subscribe_remote_video != 0;
  options.autoSubscribeAudio = record.auto_subscribe_audio != 0;
  options.autoSubscribeVideo = record.auto_subscribe_video != 0;
  options.separateScreenTrack = record.separate_screen_track != 0;
  return options;
}

OrvanVideoEncoderConfig EncoderConfigRecord(const OrvanRTCVideoEncoderConfigObjc& config) {
  OrvanVideoEncoderConfig record{};
  record.width = config.width;
  record.height = config.height;
  record.frame_rate = config.fps;
  record.min_bitrate_kbps = config.minBitrateKbps;
  record.max_bitrate_kbps = config.maxBitrateKbps;
  record.codec = static_cast<int32_t>(config.codec);
  return record;
}

OrvanScreenCaptureConfig ScreenCaptureRecord(const OrvanRTCScreenCaptureConfigObjc* config) {
  OrvanScreenCaptureConfig record{};
  record.capture_cursor = 1;
  if (config == nullptr) return record;
  record.width = config->width;
  record.height = config->height;
  record.frame_rate = config->fps;
  record.capture_cursor = config->captureCursor ? 1 : 0;
  record.has_region = config->hasRegion ? 1 : 0;
  if (config->hasRegion) {
    record.region_x = config->regionX;
    record.region_y = config->regionY;
    record.region_width = config->regionWidth;
    record.region_height = config->regionHeight;
  }
  return record;
}

OrvanRTCCallStatsObjc CallStatsFromRecord(const OrvanCallStats& record) {
  OrvanRTCCallStatsObjc stats;
  stats.width = record.width;
  stats.height = record.height;
  stats.fps = record.frame_rate;
  stats.renderFps = -1;
  stats.videoBitrateKbps = record.video_bitrate_kbps;
  stats.audioBitrateKbps = record.audio_bitrate_kbps;
  stats.rttMs = record.rtt_ms;
  stats.packetLossRate = record.packet_loss_rate;
  stats.videoCodec = FixedText(record.video_codec);
  stats.audioCodec = FixedText(record.audio_codec);
  return stats;
}

void AddMediaRoute(const OrvanMediaRoute& route, OrvanRTCCallStatsObjc& stats) {
  stats.localCandidateType = FixedText(route.local_candidate_type);
  stats.remoteCandidateType = FixedText(route.remote_candidate_type);
  stats.mediaTransport = FixedText(route.transport);
}

OrvanRTCVolumeInfoObjc VolumeInfoFromRecord(const OrvanAudioVolumeInfo& record) {
  return {Text(record.user_id), record.volume, record.is_local != 0};
}

OrvanRTCPeerInfoObjc PeerInfoFromRecord(const OrvanPeerServerInfo& record) {
  return {record.peer_id, FixedText(record.name), record.connected != 0};
}

OrvanRTCParticipantObjc ParticipantFromRecord(const OrvanParticipant& record) {
  return {FixedText(record.user_id), record.subscribed != 0, record.publishing != 0};
}

OrvanRTCCaptureGeometryObjc CaptureGeometryFromRecord(const OrvanCaptureGeometry& record) {
  return {record.valid != 0,         record.screen_left,   record.screen_top,    record.screen_width,
          record.screen_height,      record.encoded_width, record.encoded_height};
}

OrvanRTCInputEventObjc InputEventFromRecord(const char* fromUser, int type, const void* event) {
  OrvanRTCInputEventObjc out;
  out.type = type;
  out.fromUserId = Text(fromUser);
  if (event == nullptr) return out;
  switch (type) {
    case ORVAN_INPUT_MOUSE_MOVE: {
      const auto* e = static_cast<const OrvanMouseMoveEvent*>(event);
      out.x = e->x;
      out.y = e->y;
      out.refWidth = e->ref_width;
      out.refHeight = e->ref_height;
      break;
    }
    case ORVAN_INPUT_MOUSE_BUTTON: {
      const auto* e = static_cast<const OrvanMouseButtonEvent*>(event);
      out.button = e->button;
      out.pressed = e->pressed != 0;
      break;
    }
    case ORVAN_INPUT_MOUSE_SCROLL: {
      const auto* e = static_cast<const OrvanMouseScrollEvent*>(event);
      out.deltaX = e->delta_x;
      out.deltaY = e->delta_y;
      break;
    }
    case ORVAN_INPUT_KEYBOARD: {
      const auto* e = static_cast<const OrvanKeyboardEvent*>(event);
      out.vkCode = e->key_code;
      out.pressed = e->pressed != 0;
      out.modifiers = e->modifiers;
      break;
    }
    case ORVAN_INPUT_CLIPBOARD:
      out.clipboardText = static_cast<const char*>(event);
      break;
    default:
      break;
  }
  return out;
}

std::vector<OrvanScreenInfoObjc> ScreensFromRecords(const OrvanScreenInfo* records, int count) {
  std::vector<OrvanScreenInfoObjc> screens;
  if (records == nullptr || count <= 0) return screens;
  const int n = std::min(count, kMaxScreens);
  for (int i = 0; i < n; ++i) {
    const OrvanScreenInfo& r = records[i];
    screens.push_back({static_cast<uint32_t>(r.screen_id), FixedText(r.name), r.width, r.height, r.primary != 0});
  }
  return screens;
}

std::string FixedText(const char* field, size_t size) {
  const void* end = std::memchr(field, '\0', size);
  return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : size);
}

std::vector<std::string> SplitConnectionIds(const std::string& text) {
  static constexpr const char* kSpace = " \t\r\n\v\f";
  std::vector<std::string> ids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    const size_t first = part.find_first_not_of(kSpace);
    if (first != std::string::npos) ids.push_back(part.substr(first, part.find_last_not_of(kSpace) - first + 1));
    start = end + 1;
  }
  return ids;
}

}  // namespace orvan::internal

namespace orvan {

OrvanRTCVideoEncoderConfigObjc OrvanRTCVideoEncoderConfigObjc::defaultConfig() {
  OrvanRTCVideoEncoderConfigObjc config;
  config.width = internal::kDefaultWidth;
  config.height = internal::kDefaultHeight;
  config.fps = internal::kDefaultFps;
  config.minBitrateKbps = internal::kDefaultMinBitrateKbps;
  config.maxBitrateKbps = internal::kDefaultMaxBitrateKbps;
  config.codec = 0;
  return config;
}

}  // namespace orvan
