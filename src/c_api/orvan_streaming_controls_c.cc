// The streaming family's camera and picture controls: camera switch,
// orientation, size, mirrors, preview appearance, the bitmap source and the
// beauty filter.
#include "c_api/engine_call.h"
#include "c_api/streaming_call.h"
#include "orvan/orvan_streaming_c.h"

using namespace orvan;
using namespace orvan::capi;

extern "C" {

int orvan_streaming_switch_camera(OrvanStreamingHandle handle) {
  return StreamingCall(handle, "orvan_streaming_switch_camera",
                       [](StreamingManagerSession& s) { return s.manager().switchCamera(); });
}

int orvan_streaming_switch_orientation(OrvanStreamingHandle handle) {
  return StreamingCall(handle, "orvan_streaming_switch_orientation", [](StreamingManagerSession& s) {
    s.manager().switchOrientation();
    return 0;
  });
}

int orvan_streaming_change_resolution(OrvanStreamingHandle handle, int width, int height) {
  return StreamingCall(handle, "orvan_streaming_change_resolution",
                       [&](StreamingManagerSession& s) { return s.manager().changeResolution(width, height); });
}

int orvan_streaming_set_stream_mirror(OrvanStreamingHandle handle, bool horizontal, bool vertical) {
  return StreamingCall(handle, "orvan_streaming_set_stream_mirror", [&](StreamingManagerSession& s) {
    s.manager().setStreamMirror(horizontal, vertical);
    return 0;
  });
}

int orvan_streaming_set_preview_mirror(OrvanStreamingHandle handle, bool horizontal, bool vertical) {
  return StreamingCall(handle, "orvan_streaming_set_preview_mirror", [&](StreamingManagerSession& s) {
    s.manager().setPreviewMirror(horizontal, vertical);
    return 0;
  });
}

int orvan_streaming_set_preview_scale_mode(OrvanStreamingHandle handle, int mode) {
  return StreamingCall(handle, "orvan_streaming_set_preview_scale_mode", [&](StreamingManagerSession& s) {
    s.manager().setPreviewScaleMode(mode != 0 ? VideoScaleMode::Fill : VideoScaleMode::Fit);
    return 0;
  });
}

int orvan_streaming_set_preview_rotation(OrvanStreamingHandle handle, int rotation) {
  return StreamingCall(handle, "orvan_streaming_set_preview_rotation", [&](StreamingManagerSession& s) {
    s.manager().setPreviewRotation(rotation);
    return 0;
  });
}

int orvan_streaming_set_bitmap_source(OrvanStreamingHandle handle, const uint8_t* bgra, int width, int height) {
  return StreamingCall(handle, "orvan_streaming_set_bitmap_source", [&](StreamingManagerSession& s) {
    return s.manager().setBitmapAsVideoSource(bgra, width, height) ? 0 : kBadArgument;
  });
}

int orvan_streaming_restore_camera(OrvanStreamingHandle handle) {
  return StreamingCall(handle, "orvan_streaming_restore_camera",
                       [](StreamingManagerSession& s) { return s.manager().restoreCameraVideoSource(); });
}

int orvan_streaming_set_beauty_enabled(OrvanStreamingHandle handle, bool enabled) {
  return StreamingCall(handle, "orvan_streaming_set_beauty_enabled", [&](StreamingManagerSession& s) {
    s.manager().setBeautyEnabled(enabled);
    return 0;
  });
}

int orvan_streaming_set_beauty_level(OrvanStreamingHandle handle, float level) {
  return StreamingCall(handle, "orvan_streaming_set_beauty_level", [&](StreamingManagerSession& s) {
    s.manager().setBeautyLevel(level);
    return 0;
  });
}

bool orvan_streaming_is_beauty_enabled(OrvanStreamingHandle handle) {
  return StreamingValue(handle, "orvan_streaming_is_beauty_enabled", false,
                        [](StreamingManagerSession& s) { return s.manager().isBeautyEnabled(); });
}

}  // extern "C"
