// What the call monitor keeps between its ticks, per session and per remote
// user. Both live in the session's media state, behind its media lock.
#pragma once

#include <cstdint>

#include "engine/stats/network_quality_grader.h"
#include "orvan/engine_types.h"

namespace orvan {

// Deltas of the remote side's reports on what we send, and how fresh they
// are. Report times are on libwebrtc's clock; their age is measured on the
// monitor's own from the moment a newer report was first seen, so the two
// clocks never meet.
struct UplinkReportTrack {
  int64_t previousLost = -1;
  int64_t previousSent = -1;
  double previousReportMs = -1;
  double largestGapMs = 0;
  int64_t reportSeenAtMs = 0;  // the monitor's clock
};

// One remote user, from its first news until it leaves.
struct RemoteMediaSampling {
  int64_t lastVideoCounter = 0;  // frames decoded
  int32_t videoStallCount = 0;
  int64_t lastAudioCounter = 0;  // audio packets received
  int32_t audioStallCount = 0;
  int32_t lastWidth = 0;
  int32_t lastHeight = 0;
  bool firstVideoReported = false;
  bool firstAudioReported = false;
  NetworkQualityGrader grader;
  int32_t lastUplinkGrade = 0;
  int32_t lastDownlinkGrade = 0;
  UplinkReportTrack uplink;
  int64_t previousDownlinkLost = -1;
  int64_t previousDownlinkReceived = -1;
  int64_t previousRetransmitted = -1;
  int64_t previousNack = -1;
};

// One session; reset at every join.
struct SessionMonitorState {
  int64_t nextMediaSampleMs = 0;  // the engine's monotonic clock
  int64_t nextQualityReportMs = 0;
  int64_t nextVolumeSampleMs = 0;
  bool firstLocalVideoPublished = false;
  bool firstLocalAudioPublished = false;
  uint64_t audioProgressBytes = 0;  // the uplink's audio bytes last seen
  int64_t audioProgressMs = 0;      // when they last moved
  int64_t lastNonSilentMs = 0;
  int64_t lastSilenceWarningMs = 0;
  LocalAudioState localAudioState = LOCAL_AUDIO_STATE_AVAILABLE;
  LocalAudioStateReason localAudioReason = LOCAL_AUDIO_REASON_INTERNAL;
  // GROUP calls: the session's own uplink grade.
  NetworkQualityGrader grader;
  UplinkReportTrack uplink;
  int32_t lastUplinkGrade = 0;
};

}  // namespace orvan
