// The streaming family of the C interface.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "c_api/engine_call.h"
#include "c_api/field_trials.h"
#include "c_api/remote_config_start.h"
#include "c_api/streaming_call.h"
#include "c_api/streaming_manager_session.h"
#include "internal/remote_config.h"
#include "internal/video_frame.h"
#include "orvan/orvan_streaming_c.h"
#include "platform/desktop_capturer.h"
#include "platform/platform_factories.h"
#include "rtc_base/logging.h"
#include "streaming_manager/picture_size.h"

using namespace orvan;
using namespace orvan::capi;

namespace {

constexpr int kDefaultRtmpPort = 1935;
constexpr char kRtmpScheme[] = "rtmp://";

StreamConfig ToStreamConfig(const OrvanStreamConfig& in) {
  StreamConfig out;
  out.width = in.width;
  out.height = in.height;
  out.fps = in.fps;
  out.videoBitrate = in.video_bitrate;
  out.audioBitrate = in.audio_bitrate;
  out.audioSampleRate = in.audio_sample_rate;
  out.stereo = in.audio_stereo;
  out.audioSourceType = in.audio_source_type;
  out.protocol = in.protocol;
  out.host = Text(in.host);
  out.port = in.port;
  out.appName = Text(in.app_name);
  out.streamName = Text(in.stream_name);
  out.streamKey = Text(in.stream_key);
  out.enableTarvik = in.enable_tarvik;
  out.tarvikAppKey = Text(in.tarvik_app_key);
  out.tarvikRsName = Text(in.tarvik_rs_name);
  out.useLocalServer = in.use_local_server;
  out.token = Text(in.token);
  out.nginxT = Text(in.nginx_t);
  out.nginxToken = Text(in.nginx_token);
  out.videoCodec = in.video_codec == 1 ? 1 : 0;
  out.audioCodec = in.audio_codec == 1 ? 1 : 0;
  return out;
}

// The authority's port: leading digits of `text`; throws when there are none
// or they do not make a port.
int ReadLeadingPort(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) throw std::invalid_argument("port is not a number");
  const int port = std::stoi(text.substr(0, digits));
  if (port < 1 || port > 65535) throw std::out_of_range("port out of range");
  return port;
}

}  // namespace

extern "C" {

OrvanStreamingHandle orvan_streaming_create(void) {
  std::shared_ptr<StreamingManagerSession> session;
  try {
    EnsureWebRtcFieldTrials();
    session = StreamingManagerSession::create();
    const uint64_t handle = StreamingHandleTable::instance().add(session, session->selfEntry());
    if (handle == 0) throw std::runtime_error("streaming handle table full");
    return reinterpret_cast<OrvanStreamingHandle>(static_cast<uintptr_t>(handle));
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "orvan_streaming_create: " << e.what();
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_streaming_create failed";
  }
  if (session) {
    const SessionRef<StreamingManagerSession> entry = session->selfEntry();
    abandonUnpublished(session, entry);
  }
  return nullptr;
}

void orvan_streaming_destroy(OrvanStreamingHandle handle) {
  try {
    destroyHandle<StreamingHandleTable>(ToHandle(handle), "streaming");
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_streaming_destroy failed";
  }
}

int orvan_streaming_init_file_logging(const char* directory, int max_file_mb) {
  if (directory == nullptr) return 0;
  try {
    return IStreamingManager::initFileLogging(directory, max_file_mb) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void orvan_streaming_stop_file_logging(void) {
  try {
    IStreamingManager::stopFileLogging();
  } catch (...) {
  }
}

int orvan_streaming_initialize(OrvanStreamingHandle handle) {
  return StreamingCall(handle, "orvan_streaming_initialize", [](StreamingManagerSession& s) {
    // A process that only pushes still takes the remote configuration.
    StartRemoteConfigRefresher();
    return s.manager().initialize();
  });
}

int orvan_streaming_set_callbacks(OrvanStreamingHandle handle, const OrvanStreamingEventCallbacks* callbacks) {
  return StreamingCall(handle, "orvan_streaming_set_callbacks", [&](StreamingManagerSession& s) {
    s.setCallbacks(callbacks);
    return 0;
  });
}

int orvan_streaming_update_config(OrvanStreamingHandle handle, const OrvanStreamConfig* config) {
  return StreamingCall(handle, "orvan_streaming_update_config", [&](StreamingManagerSession& s) {
    if (config == nullptr) return kBadArgument;
    // The manager refuses such a size too, but tells only its listener.
    if (!internal::IsConfiguredPictureSize(config->width, config->height)) return kBadArgument;
    s.manager().updateStreamConfig(ToStreamConfig(*config));
    return 0;
  });
}

int orvan_streaming_get_config(OrvanStreamingHandle handle, OrvanStreamConfig* out) {
  return StreamingCall(handle, "orvan_streaming_get_config", [&](StreamingManagerSession& s) {
    if (out == nullptr) return kBadArgument;
    s.fillConfig(s.manager().getStreamConfig(), out);
    return 0;
  });
}

int orvan_streaming_set_stream_url(OrvanStreamingHandle handle, const char* url) {
  return StreamingCall(handle, "orvan_streaming_set_stream_url", [&](StreamingManagerSession& s) {
    if (url == nullptr || std::strncmp(url, kRtmpScheme, std::strlen(kRtmpScheme)) != 0) return kBadArgument;
    StreamConfig config = s.manager().getStreamConfig();
    const std::string rest(url + std::strlen(kRtmpScheme));
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const size_t colon = authority.find(':');
    if (colon != std::string::npos) {
      config.port = ReadLeadingPort(authority.substr(colon + 1));
      config.host = authority.substr(0, colon);
    } else {
      config.host = authority;
      config.port = kDefaultRtmpPort;
    }
    if (slash != std::string::npos) {
      const std::string tail = rest.substr(slash + 1);
      const size_t question = tail.find('?');
      const std::string path = tail.substr(0, question);
      const size_t split = path.find('/');
      config.appName = path.substr(0, split);
      config.streamName = split == std::string::npos ? std::string() : path.substr(split + 1);
      if (question == std::string::npos) {
        config.streamKey.clear();
      } else if (tail.compare(question + 1, 4, "key=") == 0) {
        config.streamKey = tail.substr(question + 5);
      }
    }
    s.manager().updateStreamConfig(config);
    return 0;
  });
}

int orvan_streaming_push_audio_frame(OrvanStreamingHandle handle, const int16_t* samples, int frames, int channels,
                                     int sample_rate, int64_t timestamp_ns) {
  return StreamingCall(handle, "orvan_streaming_push_audio_frame", [&](StreamingManagerSession& s) {
    if (samples == nullptr || frames < 1 || channels < 1 || channels > 2 || sample_rate < 8000) return kBadArgument;
    AudioFrame frame;
    frame.samples = samples;
    frame.frames = frames;
    frame.channels = channels;
    frame.sampleRate = sample_rate;
    frame.timestampNs = timestamp_ns;
    s.manager().pushAudioFrame(frame);
    return 0;
  });
}

int orvan_streaming_start(OrvanStreamingHandle handle) {
  return StreamingCall(handle, "orvan_streaming_start",
                       [](StreamingManagerSession& s) { return s.startStreaming(); });
}

void orvan_streaming_stop(OrvanStreamingHandle handle) {
  StreamingCall(handle, "orvan_streaming_stop", [](StreamingManagerSession& s) {
    s.stopStreaming();
    return 0;
  });
}

bool orvan_streaming_is_streaming(OrvanStreamingHandle handle) {
  return StreamingValue(handle, "orvan_streaming_is_streaming", false,
                        [](StreamingManagerSession& s) { return s.manager().isStreaming(); });
}

OrvanStreamingState orvan_streaming_get_state(OrvanStreamingHandle handle) {
  return StreamingValue(handle, "orvan_streaming_get_state", ORVAN_STREAMING_IDLE, [](StreamingManagerSession& s) {
    return static_cast<OrvanStreamingState>(s.manager().getStreamingState());
  });
}

int orvan_streaming_get_stats(OrvanStreamingHandle handle, OrvanStreamingStats* out) {
  if (out == nullptr) return kBadArgument;
  *out = OrvanStreamingStats{};
  return StreamingCall(handle, "orvan_streaming_get_stats", [&](StreamingManagerSession& s) {
    const StreamingStats stats = s.manager().getStats();
    out->bytes_sent = stats.videoBytesSent + stats.audioBytesSent;
    out->bitrate_kbps = static_cast<int32_t>(stats.totalBitrateBps / 1000);
    if (out->bitrate_kbps <= 0) out->bitrate_kbps = stats.videoBitrateKbps + stats.audioBitrateKbps;
    out->video_bitrate_kbps = stats.videoBitrateKbps;
    out->audio_bitrate_kbps = stats.audioBitrateKbps;
    out->fps = stats.fps;
    out->width = stats.width;
    out->height = stats.height;
    return 0;
  });
}

int orvan_streaming_set_xor_key(OrvanStreamingHandle handle, const char* key) {
  return StreamingCall(handle, "orvan_streaming_set_xor_key",
                       [&](StreamingManagerSession& s) { return s.manager().setXorKey(Text(key)) == 0 ? 0 : 1; });
}

int orvan_streaming_get_xor_key(OrvanStreamingHandle handle, char* out, int capacity) {
  if (out == nullptr || capacity < 1) return 0;
  out[0] = '\0';
  return StreamingValue(handle, "orvan_streaming_get_xor_key", 0, [&](StreamingManagerSession& s) {
    const std::string key = s.manager().getXorKey();
    const size_t n = std::min(key.size(), static_cast<size_t>(capacity - 1));
    key.copy(out, n);
    out[n] = '\0';
    return static_cast<int>(n);
  });
}

}  // extern "C"
