// The last known codec labels and the last positive media sizes, rates and
// bitrates of a session, put into a field bag on demand. Not locked: each
// lives inside one binder and is used under the binder's lock.
#pragma once

#include <map>
#include <string>

#include "qoe/qoe_fields.h"

namespace orvan::qoe {

class QoeCodecSnapshot {
 public:
  // Each label is replaced only by a non-empty text.
  void update(const std::string& videoCodec, const std::string& audioCodec);
  // The same with the first "videoCodec" and "audioCodec" fields that are texts.
  void update(const QoeFields& fields);
  // "videoCodec" then "audioCodec", each only when known.
  void putInto(QoeFields& fields) const;

  const std::string& videoCodec() const { return videoCodec_; }
  const std::string& audioCodec() const { return audioCodec_; }

 private:
  std::string videoCodec_;
  std::string audioCodec_;
};

class QoeMediaSnapshot {
 public:
  // Keeps each figure of the media set (received and sent sizes, frame
  // rates and bitrates) that the bag holds as a finite number above zero,
  // with its own type; zero, negative and other values leave the last one.
  void update(const QoeFields& fields);
  // Every kept figure, in ascending key order.
  void putInto(QoeFields& fields) const;

  bool empty() const { return values_.empty(); }

 private:
  std::map<std::string, QoeValue> values_;
};

}  // namespace orvan::qoe
