// What the RTMP publisher tells the application about a failed connection,
// and which failures are not worth retrying. Reasons come classified from
// RtmpConnection ("badname: ...", "unknownhost: ...", "timeout") or as
// FFmpeg's error text. Pure functions.
#pragma once

#include <string>

namespace orvan::internal {

// The first matching pattern's text; the reason itself when none matches.
std::string MapRtmpErrorReason(const std::string& reason);
bool IsFatalRtmpError(const std::string& reason);

}  // namespace orvan::internal
