// Capture-to-encode latency probe for the video send path, keyed by capture
// time: delivered to the encoder path, encoding started and ended, and the
// time code painted into the picture. Records are only opened by
// OnAcquired, which records nothing in this build, so the probe stays inert
// and its hooks cost one lock each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::diagnostics::ts_probe {

bool Enabled();
bool ProbePosition(int32_t* x, int32_t* y);
int32_t ProbeCell();
// The raw monotonic clock (not advancing in suspend), in microseconds.
int64_t NowUs();
// Reads the 42-cell time code starting at pixel column `x` of a row of
// 4-byte pixels; false (code untouched) when it is not there.
bool Decode(const uint8_t* row, int32_t x, uint32_t* code);

void OnAcquired(int64_t captureUs, int64_t acquireUs);
void OnContent(int64_t captureUs, uint32_t code);
// The frame id for the encoder, 0 when the frame is not followed.
uint16_t OnDelivered(int64_t captureUs);
void OnGateDropped(int64_t captureUs, int64_t supersededBy);
void OnDecodeFailed();
void OnOutOfScreen();
void OnEncodeStart(uint16_t id);
void OnEncodeEnd(uint16_t id, size_t bytes, uint32_t rtpTimestamp);
void OnEncodeInput(int64_t a, int64_t b, int64_t c, int64_t d);
void OnEncodeInputRetry(int64_t a, int64_t b, int64_t c);

}  // namespace orvan::diagnostics::ts_probe
