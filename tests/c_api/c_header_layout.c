/* The public C header compiled as C99: every record has the layout its
 * callers in other languages rely on. Exit 0 when all hold. */
#include <stddef.h>
#include <stdio.h>

#include "orvan/orvan_c.h"

static int failures = 0;

#define EXPECT(what, got, want)                                                              \
  do {                                                                                       \
    if ((size_t)(got) != (size_t)(want)) {                                                   \
      printf("%s: %lu, expected %lu\n", what, (unsigned long)(got), (unsigned long)(want)); \
      ++failures;                                                                            \
    }                                                                                        \
  } while (0)

int main(void) {
  const size_t fn = sizeof(void (*)(void));
  EXPECT("OrvanChannelMediaOptions", sizeof(OrvanChannelMediaOptions), 8);
  EXPECT("OrvanParticipant.subscribed", offsetof(OrvanParticipant, subscribed), 64);
  EXPECT("OrvanParticipant", sizeof(OrvanParticipant), 66);
  EXPECT("OrvanEngineConfig.enable_proxy", offsetof(OrvanEngineConfig, enable_proxy), 36);
  EXPECT("OrvanEngineConfig.ice_server_count", offsetof(OrvanEngineConfig, ice_server_count), 64);
  EXPECT("OrvanVideoEncoderConfig", sizeof(OrvanVideoEncoderConfig), 24);
  EXPECT("OrvanCallStats.frame_rate", offsetof(OrvanCallStats, frame_rate), 8);
  EXPECT("OrvanCallStats.rtt_ms", offsetof(OrvanCallStats, rtt_ms), 24);
  EXPECT("OrvanCallStats.video_codec", offsetof(OrvanCallStats, video_codec), 40);
  EXPECT("OrvanCallStats", sizeof(OrvanCallStats), 72);
  EXPECT("OrvanMediaRoute", sizeof(OrvanMediaRoute), 40);
  EXPECT("OrvanScreenCaptureConfig.has_region", offsetof(OrvanScreenCaptureConfig, has_region), 15);
  EXPECT("OrvanScreenCaptureConfig", sizeof(OrvanScreenCaptureConfig), 32);
  EXPECT("OrvanCaptureGeometry", sizeof(OrvanCaptureGeometry), 28);
  EXPECT("OrvanScreenInfo.width", offsetof(OrvanScreenInfo, width), 260);
  EXPECT("OrvanScreenInfo", sizeof(OrvanScreenInfo), 284);
  EXPECT("OrvanMouseMoveEvent", sizeof(OrvanMouseMoveEvent), 8);
  EXPECT("OrvanMouseButtonEvent", sizeof(OrvanMouseButtonEvent), 2);
  EXPECT("OrvanMouseScrollEvent", sizeof(OrvanMouseScrollEvent), 4);
  EXPECT("OrvanKeyboardEvent.modifiers", offsetof(OrvanKeyboardEvent, modifiers), 3);
  EXPECT("OrvanAudioVolumeInfo.is_local", offsetof(OrvanAudioVolumeInfo, is_local), 12);
  EXPECT("OrvanPeerServerInfo.connected", offsetof(OrvanPeerServerInfo, connected), 260);
  /* user_data, then the 32 functions in their order. */
  EXPECT("OrvanEngineEventCallbacks", sizeof(OrvanEngineEventCallbacks), 33 * fn);
  EXPECT("on_message_received", offsetof(OrvanEngineEventCallbacks, on_message_received), 10 * fn);
  EXPECT("on_duration", offsetof(OrvanEngineEventCallbacks, on_duration), 25 * fn);
  EXPECT("on_remote_publish_changed", offsetof(OrvanEngineEventCallbacks, on_remote_publish_changed), 32 * fn);
  EXPECT("OrvanPeerServerCallbacks", sizeof(OrvanPeerServerCallbacks), 7 * fn);
  EXPECT("OrvanEngineHandle", sizeof(OrvanEngineHandle), 8);
  if (failures == 0) printf("all records as expected\n");
  return failures == 0 ? 0 : 1;
}
