// The quality telemetry of one streaming handle: the start description of a
// push taken from its configuration, and one second's sample taken from the
// manager's statistics.
#pragma once

#include <cstdint>
#include <string>

#include "orvan/streaming_manager.h"
#include "orvan/streaming_types.h"
#include "qoe/qoe_live_binder.h"

namespace orvan::capi {

// What the telemetry is told when a push starts with `config`.
qoe::QoeLiveBinder::StartInfo PushQoeStartInfo(const StreamConfig& config);

// The error code a publisher's failure text stands for in the telemetry: 300
// (the token) when the server refused the publish or its credentials, 104
// (the connection) for every other failure.
int32_t PushFailureCode(const std::string& failureText);

// Fills the rates, sizes, network figures, codecs and media path of `stats`
// into `sample`: rates and sizes only when positive (negative ones read as
// 0), round-trip time only when positive, loss, freezes and jitter only when
// not negative.
void FillLiveQoeSample(const StreamingStats& stats, qoe::QoeLiveBinder::SampleInput& sample);

}  // namespace orvan::capi
