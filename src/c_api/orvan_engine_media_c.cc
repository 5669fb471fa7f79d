// Engine exports: media settings, views, statistics and screen capture.
#include <algorithm>

#include "c_api/engine_call.h"
#include "c_api/native_x11_views.h"
#include "orvan/orvan_c.h"
#include "orvan/engine_types.h"

using namespace orvan;
using namespace orvan::capi;

namespace {

constexpr int32_t kMaxBitrateKbps = 2147483;  // kbps * 1000 must fit in 32 bits

bool ValidStreamType(int type) { return type == VIDEO_STREAM_HIGH || type == VIDEO_STREAM_LOW; }

void ToCallStats(const StreamStats& in, OrvanCallStats* out) {
  *out = OrvanCallStats{};
  out->width = in.width;
  out->height = in.height;
  out->frame_rate = in.fps;
  out->video_bitrate_kbps = in.videoBitrateKbps;
  out->audio_bitrate_kbps = in.audioBitrateKbps;
  out->rtt_ms = in.rttMs;
  out->packet_loss_rate = in.packetLossRate;
  CopyFixed(in.videoCodec, out->video_codec);
  CopyFixed(in.audioCodec, out->audio_codec);
}

// A C caller's view is an X11 window id; the renderers take its record.
void* NativeView(void* windowId) { return capi::NativeX11Views::instance().viewOf(windowId); }

// Detach first, then rebind the view and attach its renderer, if any. A view
// already bound to the stream is not detached: the engine keeps its binding.
int BindRemoteView(OrvanEngineHandle engine, const char* connectionId, const char* userId,
                   const std::string& suffix, void* view) {
  return EngineCall(engine, "SetupRemoteVideoImpl", [&](InteractiveEngineSession& s) {
    if (userId == nullptr) return kBadArgument;
    const std::string user = std::string(userId) + suffix;
    const std::string connection = Text(connectionId);
    const std::string key = InteractiveEngineSession::rendererKey(connection, user);
    void* const nativeView = NativeView(view);
    if (const std::shared_ptr<IVideoRenderer> bound = s.boundRemoteRenderer(key, nativeView)) {
      return static_cast<int>(s.engine().setupRemoteVideo(user, bound, connection));
    }
    const int detached = s.engine().setupRemoteVideo(user, nullptr, connection);
    const std::shared_ptr<IVideoRenderer> renderer = s.bindRemoteView(key, nativeView);
    if (!renderer) return detached;
    return static_cast<int>(s.engine().setupRemoteVideo(user, renderer, connection));
  });
}

DesktopCaptureConfig ToCaptureConfig(const OrvanScreenCaptureConfig* in, int processId) {
  DesktopCaptureConfig out;
  out.width = 0;
  out.height = 0;
  out.fps = 30;
  out.captureCursor = true;
  out.preferDxgi = true;
  if (in != nullptr) {
    out.width = in->width;
    out.height = in->height;
    out.fps = in->frame_rate;
    out.captureCursor = in->capture_cursor != 0;
    out.cursorFlag = in->option1 != 0;
    out.preferDxgi = in->option2 != 0;
    if (in->has_region == 1) {
      out.regionX = in->region_x;
      out.regionY = in->region_y;
      out.regionWidth = in->region_width;
      out.regionHeight = in->region_height;
    }
  }
  out.excludedProcessId = processId;
  return out;
}

}  // namespace

extern "C" {

int orvan_engine_set_video_encoder_configuration(OrvanEngineHandle engine,
                                                 const OrvanVideoEncoderConfig* config) {
  return EngineCall(engine, "orvan_engine_set_video_encoder_configuration", [&](InteractiveEngineSession& s) {
    if (config == nullptr) return kBadArgument;
    const int32_t max = config->max_bitrate_kbps;
    const int32_t min = config->min_bitrate_kbps;
    if (max < 0 || max > kMaxBitrateKbps || min < 0 || min > kMaxBitrateKbps) return kBadArgument;
    if (max != 0 && max < min) return kBadArgument;
    VideoEncoderConfig out;
    out.width = std::max(config->width, 0);
    out.height = std::max(config->height, 0);
    if (config->frame_rate > 0) out.frameRate = config->frame_rate;
    if (max != 0) {
      out.bitrate = max * 1000;
      out.maxBitrate = max * 1000;
      out.maxBitrateKbps = max;
    }
    if (min != 0) {
      out.minBitrate = min * 1000;
      out.minBitrateKbps = min;
    }
    out.codec = config->codec;
    out.codecType = config->codec;
    return static_cast<int>(s.engine().setVideoEncoderConfiguration(out));
  });
}

int orvan_engine_set_camera_enabled(OrvanEngineHandle engine, bool enabled) {
  return EngineCall(engine, "orvan_engine_set_camera_enabled",
                    [&](InteractiveEngineSession& s) { return static_cast<int>(s.engine().setCameraEnabled(enabled)); });
}

int orvan_engine_set_microphone_enabled(OrvanEngineHandle engine, bool enabled) {
  return EngineCall(engine, "orvan_engine_set_microphone_enabled", [&](InteractiveEngineSession& s) {
    return static_cast<int>(s.engine().setMicrophoneEnabled(enabled));
  });
}

int orvan_engine_set_xor_key(OrvanEngineHandle engine, const char* key) {
  return EngineCall(engine, "orvan_engine_set_xor_key", [&](InteractiveEngineSession& s) {
    return s.engine().setXorKey(Text(key)) == ERR_OK ? 0 : kBadArgument;
  });
}

int orvan_engine_enable_audio_volume_indication(OrvanEngineHandle engine, int interval_ms) {
  return EngineCall(engine, "orvan_engine_enable_audio_volume_indication", [&](InteractiveEngineSession& s) {
    return static_cast<int>(s.engine().enableAudioVolumeIndication(interval_ms));
  });
}

int orvan_engine_enable_dual_stream_mode(OrvanEngineHandle engine, bool enable, int width, int height,
                                         int frame_rate, int bitrate_kbps) {
  return EngineCall(engine, "orvan_engine_enable_dual_stream_mode", [&](InteractiveEngineSession& s) {
    return static_cast<int>(s.engine().enableDualStreamMode(enable, width, height, frame_rate, bitrate_kbps));
  });
}

int orvan_engine_set_audio_source_type(OrvanEngineHandle engine, int source_type) {
  return EngineCall(engine, "orvan_engine_set_audio_source_type", [&](InteractiveEngineSession& s) {
    return static_cast<int>(s.engine().setAudioSourceType(static_cast<AudioSourceType>(source_type)));
  });
}

int orvan_engine_mute_remote_video(OrvanEngineHandle engine, const char* user_id, bool mute) {
  return orvan_engine_mute_remote_video_ex(engine, nullptr, user_id, mute);
}

int orvan_engine_mute_remote_video_ex(OrvanEngineHandle engine, const char* connection_id, const char* user_id,
                                      bool mute) {
  return EngineCall(engine, "orvan_engine_mute_remote_video_ex", [&](InteractiveEngineSession& s) {
    if (user_id == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().muteRemoteVideoStream(user_id, mute, Text(connection_id)));
  });
}

int orvan_engine_mute_remote_audio(OrvanEngineHandle engine, const char* user_id, bool mute) {
  return orvan_engine_mute_remote_audio_ex(engine, nullptr, user_id, mute);
}

int orvan_engine_mute_remote_audio_ex(OrvanEngineHandle engine, const char* connection_id, const char* user_id,
                                      bool mute) {
  return EngineCall(engine, "orvan_engine_mute_remote_audio_ex", [&](InteractiveEngineSession& s) {
    if (user_id == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().muteRemoteAudioStream(user_id, mute, Text(connection_id)));
  });
}

int orvan_engine_set_remote_video_stream_type(OrvanEngineHandle engine, const char* user_id, int type) {
  return orvan_engine_set_remote_video_stream_type_ex(engine, nullptr, user_id, type);
}

int orvan_engine_set_remote_video_stream_type_ex(OrvanEngineHandle engine, const char* connection_id,
                                                 const char* user_id, int type) {
  return EngineCall(engine, "orvan_engine_set_remote_video_stream_type_ex", [&](InteractiveEngineSession& s) {
    if (user_id == nullptr || !ValidStreamType(type)) return kBadArgument;
    return static_cast<int>(
        s.engine().setRemoteVideoStreamType(user_id, static_cast<VideoStreamType>(type), Text(connection_id)));
  });
}

int orvan_engine_set_remote_default_video_stream_type(OrvanEngineHandle engine, int type) {
  return orvan_engine_set_remote_default_video_stream_type_ex(engine, nullptr, type);
}

int orvan_engine_set_remote_default_video_stream_type_ex(OrvanEngineHandle engine, const char* connection_id,
                                                         int type) {
  return EngineCall(engine, "orvan_engine_set_remote_default_video_stream_type_ex", [&](InteractiveEngineSession& s) {
    if (!ValidStreamType(type)) return kBadArgument;
    return static_cast<int>(
        s.engine().setRemoteDefaultVideoStreamType(static_cast<VideoStreamType>(type), Text(connection_id)));
  });
}

int orvan_engine_setup_local_video(OrvanEngineHandle engine, void* view) {
  return EngineCall(engine, "orvan_engine_setup_local_video", [&](InteractiveEngineSession& s) {
    s.engine().setupLocalVideo(nullptr);
    const std::shared_ptr<IVideoRenderer> renderer = s.bindLocalView(NativeView(view));
    return renderer ? static_cast<int>(s.engine().setupLocalVideo(renderer)) : 0;
  });
}

int orvan_engine_setup_remote_video(OrvanEngineHandle engine, const char* user_id, void* view) {
  return BindRemoteView(engine, nullptr, user_id, "", view);
}

int orvan_engine_setup_remote_video_ex(OrvanEngineHandle engine, const char* connection_id, const char* user_id,
                                       void* view) {
  return BindRemoteView(engine, connection_id, user_id, "", view);
}

int orvan_engine_clear_remote_video_ex(OrvanEngineHandle engine, const char* connection_id, const char* user_id) {
  return BindRemoteView(engine, connection_id, user_id, "", nullptr);
}

int orvan_engine_setup_remote_video_source_ex(OrvanEngineHandle engine, const char* connection_id,
                                              const char* user_id, int source, void* view) {
  if (source != 0 && source != 1) return kBadArgument;
  return BindRemoteView(engine, connection_id, user_id, source == 1 ? "#screen" : "", view);
}

int orvan_engine_get_local_stats(OrvanEngineHandle engine, OrvanCallStats* stats) {
  return orvan_engine_get_local_stats_ex(engine, nullptr, stats);
}

int orvan_engine_get_local_stats_ex(OrvanEngineHandle engine, const char* connection_id, OrvanCallStats* stats) {
  return EngineCall(engine, "orvan_engine_get_local_stats_ex", [&](InteractiveEngineSession& s) {
    if (stats == nullptr) return kBadArgument;
    ToCallStats(s.engine().getLocalStats(Text(connection_id)), stats);
    return 0;
  });
}

int orvan_engine_get_remote_stats(OrvanEngineHandle engine, const char* user_id, OrvanCallStats* stats) {
  return orvan_engine_get_remote_stats_ex(engine, nullptr, user_id, stats);
}

int orvan_engine_get_remote_stats_ex(OrvanEngineHandle engine, const char* connection_id, const char* user_id,
                                     OrvanCallStats* stats) {
  return EngineCall(engine, "orvan_engine_get_remote_stats_ex", [&](InteractiveEngineSession& s) {
    if (user_id == nullptr || stats == nullptr) return kBadArgument;
    ToCallStats(s.engine().getRemoteStats(user_id, Text(connection_id)), stats);
    return 0;
  });
}

int orvan_engine_get_remote_render_fps(OrvanEngineHandle engine, const char* connection_id, const char* user_id,
                                       double* fps) {
  return EngineCall(engine, "orvan_engine_get_remote_render_fps", [&](InteractiveEngineSession& s) {
    if (user_id == nullptr || fps == nullptr) return kBadArgument;
    *fps = s.engine().getRemoteStats(user_id, Text(connection_id)).renderFps;
    return 0;
  });
}

int orvan_engine_get_media_route(OrvanEngineHandle engine, const char* connection_id, const char* user_id,
                                 OrvanMediaRoute* route) {
  return EngineCall(engine, "orvan_engine_get_media_route", [&](InteractiveEngineSession& s) {
    if (user_id == nullptr || route == nullptr) return kBadArgument;
    const StreamStats stats = s.engine().getRemoteStats(user_id, Text(connection_id));
    *route = OrvanMediaRoute{};
    CopyFixed(stats.localCandidateType, route->local_candidate_type);
    CopyFixed(stats.remoteCandidateType, route->remote_candidate_type);
    CopyFixed(stats.mediaTransport, route->transport);
    return 0;
  });
}

int orvan_engine_start_screen_capture(OrvanEngineHandle engine, int screen_index,
                                      const OrvanScreenCaptureConfig* config) {
  return orvan_engine_start_screen_capture_excluding_process(engine, screen_index, config, 0);
}

int orvan_engine_start_screen_capture_excluding_process(OrvanEngineHandle engine, int screen_index,
                                                        const OrvanScreenCaptureConfig* config, int process_id) {
  if (process_id < 0) return kBadArgument;
  return EngineCall(engine, "orvan_engine_start_screen_capture_excluding_process", [&](InteractiveEngineSession& s) {
    return static_cast<int>(s.engine().startScreenCapture(screen_index, ToCaptureConfig(config, process_id)));
  });
}

int orvan_engine_stop_screen_capture(OrvanEngineHandle engine) {
  return EngineCall(engine, "orvan_engine_stop_screen_capture", [&](InteractiveEngineSession& s) {
    return static_cast<int>(s.engine().stopScreenCapture(0));
  });
}

int orvan_engine_is_screen_capturing(OrvanEngineHandle engine) {
  return EngineValue(engine, "orvan_engine_is_screen_capturing",
                     [&](InteractiveEngineSession& s) { return s.engine().isScreenSharing() ? 1 : 0; });
}

int orvan_engine_get_capture_geometry(OrvanEngineHandle engine, OrvanCaptureGeometry* geometry) {
  return EngineCall(engine, "orvan_engine_get_capture_geometry", [&](InteractiveEngineSession& s) {
    if (geometry == nullptr) return kBadArgument;
    const CaptureGeometry g = s.engine().getCaptureGeometry();
    *geometry = {g.valid ? 1 : 0, g.screenLeft, g.screenTop, g.screenWidth, g.screenHeight,
                 g.encodedWidth, g.encodedHeight};
    return 0;
  });
}

int orvan_engine_get_available_screens(OrvanEngineHandle engine, OrvanScreenInfo* screens, int capacity) {
  return EngineValue(engine, "orvan_engine_get_available_screens", [&](InteractiveEngineSession& s) {
    const std::vector<ScreenInfo> list = s.engine().getAvailableScreens();
    if (screens != nullptr && capacity > 0) {
      const size_t count = std::min(list.size(), static_cast<size_t>(capacity));
      for (size_t i = 0; i < count; ++i) {
        const ScreenInfo& in = list[i];
        OrvanScreenInfo& out = screens[i];
        out = OrvanScreenInfo{};
        out.screen_id = static_cast<int32_t>(in.id);
        CopyFixed(in.name, out.name);
        out.width = in.width;
        out.height = in.height;
        out.left = in.x;
        out.top = in.y;
        out.primary = in.isPrimary ? 1 : 0;
        out.refresh_rate = in.refreshRate;
      }
    }
    return static_cast<int>(list.size());
  });
}

}  // extern "C"
