// AAC RTP payloads (RFC 3640, AAC-hbr) from a WHEP source: cut into access
// units, fragments joined, nothing read beyond a payload.
//
// Input: payloads, each led by a two-byte length and a one-byte timestamp step.
#include <algorithm>
#include <vector>

#include "encoder/aac_rtp_payload.h"
#include "fuzz_target.h"

ORVAN_FUZZ_TARGET(aac_rtp) {
  using namespace orvan::internal;
  AacRtpDepacketizer depacketizer;
  std::vector<AacRtpDepacketizer::Unit> units;
  uint32_t timestamp = 0;
  size_t at = 0;
  while (size - at >= 3) {
    const size_t length = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 3);
    timestamp += data[at + 2] * 64u;
    at += 3;
    // The payload alone in an allocation of its own: a read past it is seen.
    const std::vector<uint8_t> payload(data + at, data + at + length);
    const size_t before = units.size();
    depacketizer.push(payload.data(), payload.size(), timestamp, &units);
    for (size_t i = before; i < units.size(); ++i) FUZZ_CHECK(units[i].bytes.size() <= kMaxAacRtpUnitSize);
    const int duration = AacRtpPayloadDuration(payload.data(), payload.size());
    FUZZ_CHECK(duration >= -1 && duration <= static_cast<int>(1024 * kMaxAacRtpUnitsPerPayload));
    at += length;
  }

  // Whatever units came out are written and read back as they were.
  std::vector<std::vector<uint8_t>> written;
  for (const auto& unit : units) {
    if (!unit.bytes.empty() && written.size() < kMaxAacRtpUnitsPerPayload) written.push_back(unit.bytes);
  }
  std::vector<uint8_t> payload;
  if (!written.empty() && WriteAacRtpPayload(written, &payload)) {
    AacRtpDepacketizer reader;
    std::vector<AacRtpDepacketizer::Unit> read;
    reader.push(payload.data(), payload.size(), 0, &read);
    FUZZ_CHECK(read.size() == written.size());
    for (size_t i = 0; i < read.size() && i < written.size(); ++i) FUZZ_CHECK(read[i].bytes == written[i]);
  }
  return 0;
}
