// The streaming family of the C interface.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "c_api/engine_call.h"
#include "c_api/field_trials.h"
#include "c_api/streaming_manager_session.h"
#include "internal/remote_config.h"
#include "internal/video_frame.h"
#include "orvan/orvan_streaming_c.h"
#include "platform/desktop_capturer.h"
#include "platform/platform_factories.h"
#include "rtc_base/logging.h"

using namespace orvan;
using namespace orvan::capi;

namespace {

constexpr int kDefaultRtmpPort = 1935;
constexpr char kRtmpScheme[] = "rtmp://";

uint64_t ToHandle(OrvanStreamingHandle handle) { return reinterpret_cast<uintptr_t>(handle); }

template <typename Body>
int StreamingCall(OrvanStreamingHandle handle, const char* name, Body&& body) {
  try {
    const std::shared_ptr<StreamingManagerSession> session = pinHandle<StreamingHandleTable>(ToHandle(handle), name);
    if (!session) return kBadArgument;
    return body(*session);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << name << ": " << e.what();
    return kCaughtException;
  } catch (...) {
    RTC_LOG(LS_ERROR) << name << ": unknown exception";
    return kCaughtException;
  }
}

// `fallback` on a bad handle or an exception.
template <typename Result, typename Body>
Result StreamingValue(OrvanStreamingHandle handle, const char* name, Result fallback, Body&& body) {
  try {
    const std::shared_ptr<StreamingManagerSession> session = pinHandle<StreamingHandleTable>(ToHandle(handle), name);
    if (!session) return fallback;
    return body(*session);
  } catch (...) {
    RTC_LOG(LS_ERROR) << name << ": unknown exception";
    return fallback;
  }
}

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

ScreenSourceConfig ToScreenSource(int screenId, const OrvanScreenCaptureConfig* in) {
  ScreenSourceConfig out;
  out.screenId = screenId;
  if (in == nullptr) return out;
  out.width = in->width;
  out.height = in->height;
  out.fps = in->frame_rate > 0 ? in->frame_rate : 30;
  out.captureCursor = in->capture_cursor != 0;
  if (in->has_region == 1) {
    out.regionX = in->region_x;
    out.regionY = in->region_y;
    out.regionWidth = in->region_width;
    out.regionHeight = in->region_height;
  }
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
    streaming::ensureRemoteConfigAutoRefresh();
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

int orvan_streaming_start_screen_capture(OrvanStreamingHandle handle, int screen_id) {
  return orvan_streaming_start_screen_capture_ex(handle, screen_id, nullptr);
}

int orvan_streaming_start_screen_capture_ex(OrvanStreamingHandle handle, int screen_id,
                                            const OrvanScreenCaptureConfig* config) {
  return StreamingCall(handle, "orvan_streaming_start_screen_capture_ex", [&](StreamingManagerSession& s) {
    return s.manager().startScreenCapture(ToScreenSource(screen_id, config)) == 0 ? 0 : kCaughtException;
  });
}

int orvan_streaming_stop_screen_capture(OrvanStreamingHandle handle) {
  return StreamingCall(handle, "orvan_streaming_stop_screen_capture", [](StreamingManagerSession& s) {
    return s.manager().stopScreenCapture() ? 0 : kCaughtException;
  });
}

int orvan_streaming_use_custom_video(OrvanStreamingHandle handle) {
  return StreamingCall(handle, "orvan_streaming_use_custom_video",
                       [](StreamingManagerSession& s) { return s.manager().useCustomVideoSource(); });
}

int orvan_streaming_push_video_frame(OrvanStreamingHandle handle, const uint8_t* y, int stride_y, const uint8_t* u,
                                     int stride_u, const uint8_t* v, int stride_v, int width, int height,
                                     int64_t timestamp_ns) {
  return StreamingCall(handle, "orvan_streaming_push_video_frame", [&](StreamingManagerSession& s) {
    if (y == nullptr || u == nullptr || v == nullptr || width < 2 || height < 2 || stride_y < width ||
        stride_u < (width + 1) / 2 || stride_v < (width + 1) / 2) {
      return kBadArgument;
    }
    std::shared_ptr<IVideoFrame> frame =
        VideoFrameFactory::createI420Frame(width, height, y, stride_y, u, stride_u, v, stride_v, timestamp_ns, 0);
    if (!frame) return kBadArgument;
    return s.manager().pushVideoFrame(frame) ? 0 : kBadArgument;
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

bool orvan_streaming_is_previewing(OrvanStreamingHandle handle) {
  return StreamingValue(handle, "orvan_streaming_is_previewing", false,
                        [](StreamingManagerSession& s) { return s.manager().isPreviewing(); });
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

int orvan_streaming_get_screens(OrvanStreamingHandle handle, OrvanScreenInfo* out, int capacity, int* count) {
  return StreamingCall(handle, "orvan_streaming_get_screens", [&](StreamingManagerSession&) {
    if (out == nullptr || count == nullptr || capacity < 1) return kBadArgument;
    std::unique_ptr<IDesktopCapturer> capturer = createPlatformDesktopCapturer();
    const std::vector<ScreenInfo> list = capturer ? capturer->getAvailableScreens() : std::vector<ScreenInfo>{};
    const size_t n = std::min(list.size(), static_cast<size_t>(capacity));
    for (size_t i = 0; i < n; ++i) {
      out[i] = OrvanScreenInfo{};
      out[i].screen_id = static_cast<int32_t>(list[i].id);
      CopyFixed(list[i].name, out[i].name);
      out[i].width = list[i].width;
      out[i].height = list[i].height;
      out[i].left = list[i].x;
      out[i].top = list[i].y;
      out[i].primary = list[i].isPrimary ? 1 : 0;
      out[i].refresh_rate = list[i].refreshRate;
    }
    *count = static_cast<int>(n);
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
