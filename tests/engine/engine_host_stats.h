// A statistics report of the test engine host condensed into JSON: transport
// totals, per-kind RTP counters and the selected candidate pair.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "orvan/orvan_c.h"
#include "engine/group_session_controller.h"
#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/stats/call_monitor.h"
#include "engine/synthetic_camera.h"
#include "engine_host_messaging.h"
#include "engine_host_view.h"
#include "engine_host_views.h"
#include "c_api/field_trials.h"
#include "internal/internal_config.h"
#include "internal/webrtc_mods.h"
#include "system_wrappers/include/field_trial.h"
#include "internal/webrtc_compat.h"
#include "platform/pattern_desktop_capturer.h"
#include "platform/platform_factories.h"
#include "streaming/audio_device_module/sdk_audio_device_module.h"
#include "support/impaired_link.h"
#include "support/packet_dropper.h"
#include "support/renderer_stub.h"

namespace orvan::test {

using json = nlohmann::json;

template <typename T>
T Value(const webrtc::RTCStatsMember<T>& member, T fallback) {
  return member.is_defined() ? *member : fallback;
}

// The mime type and fmtp of the codec a stream names ("" when none).
inline std::string CodecMime(const webrtc::RTCStatsReport& report, const webrtc::RTCStatsMember<std::string>& codecId) {
  const auto* codec = report.GetAs<webrtc::RTCCodecStats>(Value<std::string>(codecId, ""));
  if (codec == nullptr) return "";
  const std::string fmtp = Value<std::string>(codec->sdp_fmtp_line, "");
  return Value<std::string>(codec->mime_type, "") + (fmtp.empty() ? "" : ";" + fmtp);
}

// Transport totals, per-kind RTP counters and the selected candidate pair.
inline json Summarize(const webrtc::RTCStatsReport& report) {
  json out = {{"bytesSent", 0}, {"bytesReceived", 0}};
  uint64_t sent = 0;
  uint64_t received = 0;
  std::string pairId;
  for (const auto* transport : report.GetStatsOfType<webrtc::RTCTransportStats>()) {
    sent += Value<uint64_t>(transport->bytes_sent, 0);
    received += Value<uint64_t>(transport->bytes_received, 0);
    if (pairId.empty()) pairId = Value<std::string>(transport->selected_candidate_pair_id, "");
  }
  out["bytesSent"] = sent;
  out["bytesReceived"] = received;
  for (const auto* outbound : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    const std::string kind = Value<std::string>(outbound->kind, "");
    if (kind == "audio") out["audioCodecSent"] = CodecMime(report, outbound->codec_id);
    out[kind + "BytesSent"] =
        out.value(kind + "BytesSent", uint64_t{0}) + Value<uint64_t>(outbound->bytes_sent, 0);
    if (kind == "video") {
      out["framesEncoded"] = out.value("framesEncoded", 0u) + Value<uint32_t>(outbound->frames_encoded, 0);
      out["framesSent"] = out.value("framesSent", 0u) + Value<uint32_t>(outbound->frames_sent, 0);
      out["videoRetransmittedBytesSent"] = out.value("videoRetransmittedBytesSent", uint64_t{0}) +
                                           Value<uint64_t>(outbound->retransmitted_bytes_sent, 0);
      out["videoHeaderBytesSent"] = out.value("videoHeaderBytesSent", uint64_t{0}) +
                                    Value<uint64_t>(outbound->header_bytes_sent, 0);
      out["totalEncodeTime"] =
          out.value("totalEncodeTime", 0.0) + Value<double>(outbound->total_encode_time, 0.0);
    }
  }
  for (const auto* inbound : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    const std::string kind = Value<std::string>(inbound->kind, "");
    out[kind + "BytesReceived"] = out.value(kind + "BytesReceived", uint64_t{0}) +
                                  Value<uint64_t>(inbound->bytes_received, 0);
    if (kind == "audio") out["audioCodecReceived"] = CodecMime(report, inbound->codec_id);
    if (kind == "audio") {
      // Cumulative: seconds of delay summed over the samples that left the
      // jitter buffer, and their count.
      out["audioJitterBufferDelay"] = Value<double>(inbound->jitter_buffer_delay, 0.0);
      out["audioJitterBufferTargetDelay"] = Value<double>(inbound->jitter_buffer_target_delay, 0.0);
      out["audioJitterBufferEmitted"] = Value<uint64_t>(inbound->jitter_buffer_emitted_count, 0);
    }
    if (kind == "video") {
      out["framesDecoded"] = out.value("framesDecoded", 0u) + Value<uint32_t>(inbound->frames_decoded, 0);
      out["totalDecodeTime"] =
          out.value("totalDecodeTime", 0.0) + Value<double>(inbound->total_decode_time, 0.0);
    }
  }
  if (const auto* pair = report.GetAs<webrtc::RTCIceCandidatePairStats>(pairId)) {
    if (const auto* local = report.GetAs<webrtc::RTCLocalIceCandidateStats>(
            Value<std::string>(pair->local_candidate_id, ""))) {
      out["localCandidateType"] = Value<std::string>(local->candidate_type, "");
      out["localRelayProtocol"] = Value<std::string>(local->relay_protocol, "");
    }
    if (const auto* remote = report.GetAs<webrtc::RTCRemoteIceCandidateStats>(
            Value<std::string>(pair->remote_candidate_id, ""))) {
      out["remoteCandidateType"] = Value<std::string>(remote->candidate_type, "");
    }
  }
  return out;
}

}  // namespace orvan::test
