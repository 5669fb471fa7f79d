#include "qoe/qoe_media_snapshot.h"

#include <cmath>
#include <variant>

namespace orvan::qoe {
namespace {

// In the order update looks them up.
constexpr const char* kMediaKeys[] = {
    "recvVideoWidth",     "recvVideoHeight", "recvVideoFps",         "recvVideoBitrateKbps",
    "recvAudioBitrateKbps", "renderFps",     "sendVideoFps",         "sendVideoBitrateKbps",
    "sendVideoWidth",     "sendVideoHeight", "sendAudioBitrateKbps",
};

const std::string* textOf(const QoeFields& fields, const std::string& key) {
  const QoeValue* v = qoeFind(fields, key);
  return v != nullptr ? std::get_if<std::string>(v) : nullptr;
}

bool positiveNumber(const QoeValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i > 0;
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) && *d > 0;
  return false;
}

}  // namespace

void QoeCodecSnapshot::update(const std::string& videoCodec, const std::string& audioCodec) {
  if (!videoCodec.empty()) videoCodec_ = videoCodec;
  if (!audioCodec.empty()) audioCodec_ = audioCodec;
}

void QoeCodecSnapshot::update(const QoeFields& fields) {
  const std::string* video = textOf(fields, "videoCodec");
  const std::string* audio = textOf(fields, "audioCodec");
  update(video != nullptr ? *video : std::string(), audio != nullptr ? *audio : std::string());
}

void QoeCodecSnapshot::putInto(QoeFields& fields) const {
  if (!videoCodec_.empty()) fields.put("videoCodec", videoCodec_);
  if (!audioCodec_.empty()) fields.put("audioCodec", audioCodec_);
}

void QoeMediaSnapshot::update(const QoeFields& fields) {
  for (const char* key : kMediaKeys) {
    const QoeValue* v = qoeFind(fields, key);
    if (v != nullptr && positiveNumber(*v)) values_[key] = *v;
  }
}

void QoeMediaSnapshot::putInto(QoeFields& fields) const {
  for (const auto& [key, value] : values_) fields.put(key, value);
}

}  // namespace orvan::qoe
