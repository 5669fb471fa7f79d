// What a recording of a scrambled RTMP push shows: its media payloads do not
// decode as they are, and every one of them decodes once restored under the
// key (one that went out clear would be garbled by the restoring).
#pragma once

#include <string>
#include <vector>

#include "streaming/live_push/flv_reader.h"
#include "support/temp_dir.h"

namespace orvan::test {

// What ffmpeg reports while decoding `path` to nowhere (its null muxer's own
// complaints left out); empty when it decodes cleanly.
std::string DecodeErrors(const std::string& path);

// Empty when the recording `path`, read as `tags`, is scrambled throughout
// with `hexKey`; otherwise what is wrong. The restored copy is written in
// `dir`.
std::string ScrambledRecordingFault(const std::string& path, std::vector<FlvTag> tags, const std::string& hexKey,
                                    const TempDir& dir);

}  // namespace orvan::test
