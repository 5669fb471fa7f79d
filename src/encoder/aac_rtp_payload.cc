#include "encoder/aac_rtp_payload.h"

#include <algorithm>

#include "platform/aac_codec.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr size_t kLengthFieldBytes = 2;
constexpr size_t kAuHeaderBits = 16;
constexpr int kIndexBits = 3;
// A timestamp further than this from the last one restarts the grid.
constexpr uint32_t kGridRestartTicks = 240000;

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The AU-headers-length in bits when the payload's header section is whole
// and sane; 0 otherwise (with the reason logged when `log`).
size_t HeaderBits(const uint8_t* payload, size_t size, bool log) {
  if (payload == nullptr || size < kLengthFieldBytes + kAuHeaderBits / 8) {
    if (log) RTC_LOG(LS_WARNING) << "AAC RTP payload too small: " << size;
    return 0;
  }
  const size_t bits = ReadU16(payload);
  if (bits == 0 || bits % kAuHeaderBits != 0 || bits / kAuHeaderBits > kMaxAacRtpUnitsPerPayload) {
    if (log) RTC_LOG(LS_WARNING) << "Invalid AU-headers-length: " << bits;
    return 0;
  }
  if (size - kLengthFieldBytes < bits / 8) {
    if (log) RTC_LOG(LS_WARNING) << "Payload too small for AU headers";
    return 0;
  }
  return bits;
}

}  // namespace

bool WriteAacRtpPayload(const std::vector<std::vector<uint8_t>>& units, std::vector<uint8_t>* out) {
  if (units.empty() || units.size() > kMaxAacRtpUnitsPerPayload) return false;
  for (const auto& unit : units) {
    if (unit.empty() || unit.size() > kMaxAacRtpUnitSize) return false;
  }
  const size_t bits = units.size() * kAuHeaderBits;
  out->push_back(static_cast<uint8_t>(bits >> 8));
  out->push_back(static_cast<uint8_t>(bits));
  for (const auto& unit : units) {
    const uint16_t header = static_cast<uint16_t>(unit.size() << kIndexBits);  // index (delta) 0
    out->push_back(static_cast<uint8_t>(header >> 8));
    out->push_back(static_cast<uint8_t>(header));
  }
  for (const auto& unit : units) out->insert(out->end(), unit.begin(), unit.end());
  return true;
}

int AacRtpPayloadDuration(const uint8_t* payload, size_t size) {
  const size_t bits = HeaderBits(payload, size, false);
  if (bits == 0) return -1;
  return static_cast<int>(bits / kAuHeaderBits) * kAacFrameSamples;
}

void AacRtpDepacketizer::push(const uint8_t* payload, size_t size, uint32_t rtpTimestamp,
                              std::vector<Unit>* out) {
  const size_t bits = HeaderBits(payload, size, true);
  if (bits == 0) return;
  const size_t headers = bits / kAuHeaderBits;
  const uint8_t* data = payload + kLengthFieldBytes + bits / 8;
  size_t remaining = size - kLengthFieldBytes - bits / 8;

  const size_t firstSize = ReadU16(payload + kLengthFieldBytes) >> kIndexBits;
  if (headers == 1 && remaining < firstSize) {
    // A fragment. Fragments of one unit share its timestamp and AU-size; any
    // other one means the rest of the pending unit was lost.
    if (fragmentExpected_ != 0 &&
        (fragmentTimestamp_ != rtpTimestamp || fragmentExpected_ != firstSize)) {
      dropFragment();
    }
    if (fragmentExpected_ == 0) {
      fragmentExpected_ = firstSize;
      fragmentTimestamp_ = rtpTimestamp;
      fragment_.clear();
    }
    const size_t take = std::min(remaining, fragmentExpected_ - fragment_.size());
    fragment_.insert(fragment_.end(), data, data + take);
    if (fragment_.size() == fragmentExpected_) {
      out->push_back({std::move(fragment_), gridTimestamp(fragmentTimestamp_)});
      fragment_.clear();
      fragmentExpected_ = 0;
    }
    return;
  }

  if (fragmentExpected_ != 0) dropFragment();
  uint32_t timestamp = gridTimestamp(rtpTimestamp);
  for (size_t i = 0; i < headers; ++i) {
    const size_t unitSize = ReadU16(payload + kLengthFieldBytes + 2 * i) >> kIndexBits;
    if (unitSize == 0) {
      RTC_LOG(LS_WARNING) << "Invalid AU size: " << unitSize;
      return;
    }
    if (unitSize > remaining) {
      RTC_LOG(LS_WARNING) << "Not enough data for AU " << i << " (need " << unitSize << ", have "
                          << remaining << ")";
      return;
    }
    out->push_back({std::vector<uint8_t>(data, data + unitSize), timestamp});
    timestamp += kAacFrameSamples;
    data += unitSize;
    remaining -= unitSize;
  }
}

void AacRtpDepacketizer::reset() {
  fragment_.clear();
  fragmentExpected_ = 0;
  gridSet_ = false;
}

void AacRtpDepacketizer::dropFragment() {
  RTC_LOG(LS_WARNING) << "Discarding incomplete AAC fragment (" << fragment_.size() << "/"
                      << fragmentExpected_ << " bytes)";
  fragment_.clear();
  fragmentExpected_ = 0;
}

uint32_t AacRtpDepacketizer::gridTimestamp(uint32_t rtpTimestamp) {
  if (!gridSet_ || rtpTimestamp - gridLast_ + kGridRestartTicks > 2 * kGridRestartTicks) {
    gridSet_ = true;
    gridBase_ = gridLast_ = rtpTimestamp;
  }
  const int32_t delta = static_cast<int32_t>(rtpTimestamp - gridLast_);
  const int64_t half = kAacFrameSamples / 2;
  const int64_t rounded = (delta >= 0 ? (delta + half) : (delta - half)) / kAacFrameSamples * kAacFrameSamples;
  const uint32_t placed = gridBase_ + static_cast<uint32_t>(rounded);
  if (delta > 0) {
    gridBase_ = placed;
    gridLast_ = rtpTimestamp;
  }
  return placed;
}

}  // namespace orvan::internal
