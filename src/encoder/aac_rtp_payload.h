// The AAC RTP payload of MPEG4-GENERIC in AAC-hbr mode (RFC 3640): a 16-bit
// AU-headers-length in bits, one 16-bit AU-header per access unit (13-bit
// AU-size, 3-bit AU-Index or AU-Index-delta), then the raw access units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::internal {

// The largest access unit a 13-bit AU-size can describe.
inline constexpr size_t kMaxAacRtpUnitSize = (1u << 13) - 1;
// Access units per payload the reader accepts; more is taken as garbage.
inline constexpr size_t kMaxAacRtpUnitsPerPayload = 64;

// Appends the payload carrying `units` (in order) to `out`. False, with
// `out` untouched, when there is no unit, too many, or one is empty or
// larger than kMaxAacRtpUnitSize.
bool WriteAacRtpPayload(const std::vector<std::vector<uint8_t>>& units, std::vector<uint8_t>* out);

// Samples per channel the payload's access units span (1024 each; a
// fragment counts as one), or -1 when the header section is unreadable.
int AacRtpPayloadDuration(const uint8_t* payload, size_t size);

// Cuts payloads into access units, joins an access unit sent in fragments
// (payloads with one AU-header and fewer data bytes than its AU-size, all
// with the unit's RTP timestamp), and places the units on a grid of 1024
// ticks so that sender jitter of up to 511 ticks does not move them.
// Malformed payloads are dropped with a warning; nothing is read beyond a
// payload. Not free-threaded.
class AacRtpDepacketizer {
 public:
  struct Unit {
    std::vector<uint8_t> bytes;
    uint32_t timestamp = 0;
  };

  // Appends the access units that `payload` completes to `out`.
  void push(const uint8_t* payload, size_t size, uint32_t rtpTimestamp, std::vector<Unit>* out);
  // Forgets a pending fragment and the grid.
  void reset();

 private:
  void dropFragment();
  uint32_t gridTimestamp(uint32_t rtpTimestamp);

  std::vector<uint8_t> fragment_;
  size_t fragmentExpected_ = 0;  // 0: no fragment pending
  uint32_t fragmentTimestamp_ = 0;

  bool gridSet_ = false;
  uint32_t gridBase_ = 0;
  uint32_t gridLast_ = 0;
};

}  // namespace orvan::internal
