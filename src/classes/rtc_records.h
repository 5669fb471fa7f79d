// The value objects of the engine classes and the C records they fill or come
// from (orvan_c.h), field by field.
#ifndef ORVAN_CLASSES_RTC_RECORDS_H_
#define ORVAN_CLASSES_RTC_RECORDS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "orvan/orvan_c.h"
#include "orvan/orvan_rtc_values.h"

namespace orvan::internal {

// The screen list asks for at most this many displays.
constexpr int kMaxScreens = 16;

// An OrvanEngineConfig pointing into `config`'s texts (empty texts as null)
// and into an ICE array of its own: valid while both objects live.
class EngineConfigRecord {
 public:
  explicit EngineConfigRecord(const OrvanRTCEngineConfigObjc& config);
  EngineConfigRecord(const EngineConfigRecord&) = delete;
  EngineConfigRecord& operator=(const EngineConfigRecord&) = delete;
  const OrvanEngineConfig& get() const { return record_; }

 private:
  std::vector<OrvanIceServer> ice_;
  OrvanEngineConfig record_{};
};

// Null gives the C defaults.
OrvanChannelMediaOptions ChannelOptionsRecord(const OrvanRTCChannelOptionsObjc* options);
OrvanRTCChannelOptionsObjc ChannelOptionsFromRecord(const OrvanChannelMediaOptions& record);

OrvanVideoEncoderConfig EncoderConfigRecord(const OrvanRTCVideoEncoderConfigObjc& config);

// Null captures the cursor with every other field 0; the region is copied
// only when hasRegion is set.
OrvanScreenCaptureConfig ScreenCaptureRecord(const OrvanRTCScreenCaptureConfigObjc* config);

// Render rate -1 (unknown) and no media route.
OrvanRTCCallStatsObjc CallStatsFromRecord(const OrvanCallStats& record);
void AddMediaRoute(const OrvanMediaRoute& route, OrvanRTCCallStatsObjc& stats);

OrvanRTCVolumeInfoObjc VolumeInfoFromRecord(const OrvanAudioVolumeInfo& record);
OrvanRTCPeerInfoObjc PeerInfoFromRecord(const OrvanPeerServerInfo& record);
OrvanRTCParticipantObjc ParticipantFromRecord(const OrvanParticipant& record);
OrvanRTCCaptureGeometryObjc CaptureGeometryFromRecord(const OrvanCaptureGeometry& record);

// `event` points to the record of `type` (the text itself for type 5) or is
// null; types without a record set only type and sender.
OrvanRTCInputEventObjc InputEventFromRecord(const char* fromUser, int type, const void* event);

// The first min(count, kMaxScreens) entries; none for a count of 0 or less.
std::vector<OrvanScreenInfoObjc> ScreensFromRecords(const OrvanScreenInfo* records, int count);

// A text of a fixed-size C field: up to its NUL, never past the field.
std::string FixedText(const char* field, size_t size);
template <size_t N>
std::string FixedText(const char (&field)[N]) {
  return FixedText(field, N);
}

// A null text as "".
inline std::string Text(const char* text) { return text != nullptr ? text : ""; }

// The ids of a comma-separated list, trimmed, empty parts dropped.
std::vector<std::string> SplitConnectionIds(const std::string& text);

}  // namespace orvan::internal

#endif  // ORVAN_CLASSES_RTC_RECORDS_H_
