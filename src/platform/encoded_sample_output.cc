#include "platform/encoded_sample_output.h"

#include <utility>
#include <vector>

namespace orvan::internal {
namespace {

constexpr int kH264NalAud = 9;
constexpr int kHevcNalAud = 35;

int NalType(bool hevc, uint8_t header) { return hevc ? (header >> 1) & 0x3F : header & 0x1F; }

bool IsParameterSet(bool hevc, int type) { return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8); }

// NAL units of an Annex B byte stream, without start codes or trailing zeros.
std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::pair<const uint8_t*, size_t>> units;
  size_t i = 0;
  size_t start = SIZE_MAX;
  auto close = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) units.emplace_back(data + start, end - start);
  };
  while (i + 2 < size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close(size);
  return units;
}

}  // namespace

EncodedSampleOutput::EncodedSampleOutput(uint32_t codecType, int32_t codedWidth, int32_t codedHeight,
                                         CompressionOutputCallback callback)
    : codecType_(codecType), codedWidth_(codedWidth), codedHeight_(codedHeight), callback_(std::move(callback)) {}

void EncodedSampleOutput::expect(int64_t encoderPts, MediaTime presentationTime) {
  pendingTimes_[encoderPts] = presentationTime;
}

void EncodedSampleOutput::deliver(const uint8_t* unit, size_t size, const uint8_t* headers, size_t headersSize,
                                  int64_t encoderPts, bool keyFrame) {
  const bool hevc = codecType_ == kCodecTypeHEVC;
  EncodedSample sample;
  std::vector<std::vector<uint8_t>> parameterSets;
  for (const auto& [nal, length] : SplitAnnexB(unit, size)) {
    const int type = NalType(hevc, nal[0]);
    if (IsParameterSet(hevc, type)) {
      parameterSets.emplace_back(nal, nal + length);
      continue;
    }
    if (type == (hevc ? kHevcNalAud : kH264NalAud)) continue;
    const auto n = static_cast<uint32_t>(length);
    const uint8_t prefix[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    sample.data.insert(sample.data.end(), prefix, prefix + 4);
    sample.data.insert(sample.data.end(), nal, nal + length);
  }
  if (parameterSets.empty() && !format_ && headers != nullptr) {
    for (const auto& [nal, length] : SplitAnnexB(headers, headersSize)) {
      if (IsParameterSet(hevc, NalType(hevc, nal[0]))) parameterSets.emplace_back(nal, nal + length);
    }
  }
  if (!parameterSets.empty() && (!format_ || format_->parameterSets != parameterSets)) {
    auto format = std::make_shared<FormatDescription>();
    format->codecType = codecType_;
    format->width = codedWidth_;
    format->height = codedHeight_;
    format->nalUnitHeaderLength = 4;
    format->parameterSets = std::move(parameterSets);
    format_ = std::move(format);
  }
  sample.format = format_;
  sample.dependsOnOthers = !keyFrame;
  MediaTime time;
  if (auto it = pendingTimes_.find(encoderPts); it != pendingTimes_.end()) time = it->second;
  pendingTimes_.erase(pendingTimes_.begin(), pendingTimes_.upper_bound(encoderPts));
  sample.presentationTime = time;
  sample.decodeTime = time;
  if (!format_ || sample.data.empty()) {
    callback_(kSessionErrorEncoderMalfunction, 0, nullptr);
    return;
  }
  callback_(kSessionSuccess, 0, &sample);
}

}  // namespace orvan::internal
