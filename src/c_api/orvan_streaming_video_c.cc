// The streaming family's video sources, preview and device lists.
#include <algorithm>
#include <vector>

#include "c_api/engine_call.h"
#include "c_api/native_x11_views.h"
#include "c_api/streaming_call.h"
#include "internal/video_frame.h"
#include "orvan/orvan_global_c.h"
#include "orvan/orvan_streaming_c.h"

using namespace orvan;
using namespace orvan::capi;

namespace {

// Copies the first min(capacity, size) entries with `fill`.
template <typename Entry, typename Out, typename Fill>
int CopyList(const std::vector<Entry>& list, Out* out, int capacity, int* count, Fill&& fill) {
  const size_t n = std::min(list.size(), static_cast<size_t>(capacity));
  for (size_t i = 0; i < n; ++i) {
    out[i] = Out{};
    fill(list[i], out[i]);
  }
  *count = static_cast<int>(n);
  return 0;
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

VideoSourceConfig ToVideoSource(const OrvanVideoSourceConfig& in) {
  VideoSourceConfig out;
  out.type = in.type;
  out.cameraFacing = in.camera_facing;
  if (in.camera_device_id != nullptr) out.cameraDeviceId = in.camera_device_id;
  out.screenId = in.screen_id;
  out.windowHandle = in.window;
  out.width = in.width;
  out.height = in.height;
  out.fps = in.fps;
  out.captureCursor = in.capture_cursor;
  if (in.has_region) {
    out.regionX = in.region_x;
    out.regionY = in.region_y;
    out.regionWidth = in.region_width;
    out.regionHeight = in.region_height;
  }
  return out;
}

}  // namespace

extern "C" {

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

bool orvan_streaming_is_previewing(OrvanStreamingHandle handle) {
  return StreamingValue(handle, "orvan_streaming_is_previewing", false,
                        [](StreamingManagerSession& s) { return s.manager().isPreviewing(); });
}

int orvan_streaming_stop_screen_capture_source(OrvanStreamingHandle handle) {
  return StreamingCall(handle, "orvan_streaming_stop_screen_capture_source", [](StreamingManagerSession& s) {
    return s.manager().stopScreenCaptureSource() ? 0 : kCaughtException;
  });
}

int orvan_streaming_start_camera(OrvanStreamingHandle handle, int camera) {
  return StreamingCall(handle, "orvan_streaming_start_camera",
                       [&](StreamingManagerSession& s) { return s.manager().startCamera(camera); });
}

int orvan_streaming_switch_video_source(OrvanStreamingHandle handle, const OrvanVideoSourceConfig* config) {
  if (config == nullptr) return kBadArgument;
  return StreamingCall(handle, "orvan_streaming_switch_video_source",
                       [&](StreamingManagerSession& s) { return s.manager().switchVideoSource(ToVideoSource(*config)); });
}

int orvan_streaming_start_window_capture(OrvanStreamingHandle handle, void* window) {
  if (window == nullptr) return kBadArgument;
  return StreamingCall(handle, "orvan_streaming_start_window_capture", [&](StreamingManagerSession& s) {
    return s.manager().startWindowCapture(window, ToScreenSource(0, nullptr)) == 0 ? 0 : kBadArgument;
  });
}

int orvan_streaming_start_window_capture_ex(OrvanStreamingHandle handle, void* window,
                                            const OrvanScreenCaptureConfig* config) {
  if (window == nullptr) return kBadArgument;
  return StreamingCall(handle, "orvan_streaming_start_window_capture_ex", [&](StreamingManagerSession& s) {
    ScreenSourceConfig capture = ToScreenSource(0, config);
    // A window is captured at its own size.
    capture.width = 0;
    capture.height = 0;
    return s.manager().startWindowCapture(window, capture) == 0 ? 0 : kCaughtException;
  });
}

int orvan_streaming_start_preview(OrvanStreamingHandle handle, void* view) {
  return StreamingCall(handle, "orvan_streaming_start_preview", [&](StreamingManagerSession& s) {
    if (view == nullptr) return kBadArgument;
    NativeX11View* native = NativeX11Views::instance().viewOf(view);
    if (native == nullptr) return 201;
    return s.manager().startPreview(native);
  });
}

void orvan_streaming_stop_preview(OrvanStreamingHandle handle) {
  StreamingCall(handle, "orvan_streaming_stop_preview", [](StreamingManagerSession& s) {
    s.manager().stopPreview();
    return 0;
  });
}

int orvan_streaming_get_screens(OrvanStreamingHandle handle, OrvanScreenInfo* out, int capacity, int* count) {
  return StreamingCall(handle, "orvan_streaming_get_screens", [&](StreamingManagerSession& s) {
    if (out == nullptr || count == nullptr || capacity < 1) return kBadArgument;
    const std::vector<ScreenInfo> list = s.manager().getAvailableScreens();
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

int orvan_streaming_get_windows(OrvanStreamingHandle handle, OrvanWindowInfo* out, int capacity, int* count) {
  return StreamingCall(handle, "orvan_streaming_get_windows", [&](StreamingManagerSession& s) {
    if (out == nullptr || count == nullptr || capacity < 1) return kBadArgument;
    return CopyList(s.manager().getAvailableWindows(false), out, capacity, count,
                    [](const CaptureWindowInfo& in, OrvanWindowInfo& entry) {
                      entry.handle = reinterpret_cast<void*>(static_cast<uintptr_t>(in.windowId));
                      CopyFixed(in.title, entry.title);
                      CopyFixed(in.appName, entry.app_name);
                      entry.process_id = static_cast<uint32_t>(in.processId);
                      entry.width = in.width;
                      entry.height = in.height;
                      entry.listed = in.listed;
                      entry.minimized = in.minimized;
                    });
  });
}

int orvan_streaming_get_audio_devices(OrvanStreamingHandle handle, bool input, OrvanAudioDeviceInfo* out, int capacity,
                                      int* count) {
  return StreamingCall(handle, "orvan_streaming_get_audio_devices", [&](StreamingManagerSession& s) {
    if (out == nullptr || count == nullptr || capacity < 1) return kBadArgument;
    return CopyList(s.manager().getAvailableAudioDevices(input), out, capacity, count,
                    [input](const AudioDeviceInfo& in, OrvanAudioDeviceInfo& entry) {
                      CopyFixed(in.deviceId, entry.id);
                      CopyFixed(in.name, entry.name);
                      entry.kind = input ? 4 : 0;
                      entry.is_default = in.isDefault;
                      entry.is_input = input;
                    });
  });
}

int orvan_streaming_set_audio_device(OrvanStreamingHandle handle, const char* device_id) {
  if (handle == nullptr) return kBadArgument;
  return orvan_set_recording_device(device_id);
}

void orvan_streaming_set_audio_preview_enabled(OrvanStreamingHandle handle, bool enabled) {
  StreamingCall(handle, "orvan_streaming_set_audio_preview_enabled", [&](StreamingManagerSession& s) {
    s.manager().setAudioPreviewEnabled(enabled);
    return 0;
  });
}

void orvan_streaming_set_audio_preview_muted(OrvanStreamingHandle handle, bool muted) {
  StreamingCall(handle, "orvan_streaming_set_audio_preview_muted", [&](StreamingManagerSession& s) {
    s.manager().setAudioPreviewMuted(muted);
    return 0;
  });
}

bool orvan_streaming_is_audio_preview_enabled(OrvanStreamingHandle handle) {
  return StreamingValue(handle, "orvan_streaming_is_audio_preview_enabled", false,
                        [](StreamingManagerSession& s) { return s.manager().isAudioPreviewEnabled(); });
}

bool orvan_streaming_is_audio_preview_muted(OrvanStreamingHandle handle) {
  return StreamingValue(handle, "orvan_streaming_is_audio_preview_muted", true,
                        [](StreamingManagerSession& s) { return s.manager().isAudioPreviewMuted(); });
}

int orvan_streaming_set_audio_capture_volume(OrvanStreamingHandle handle, float volume) {
  return StreamingCall(handle, "orvan_streaming_set_audio_capture_volume", [&](StreamingManagerSession& s) {
    s.manager().setAudioCaptureVolume(volume);
    return 0;
  });
}

float orvan_streaming_get_audio_capture_volume(OrvanStreamingHandle handle) {
  return StreamingValue(handle, "orvan_streaming_get_audio_capture_volume", 0.0f,
                        [](StreamingManagerSession& s) { return s.manager().getAudioCaptureVolume(); });
}

}  // extern "C"
