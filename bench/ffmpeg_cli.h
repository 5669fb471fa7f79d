// The ffmpeg command-line tool as a benchmark reference: runs it as a child
// process on the same raw frames or encoded stream the in-process codecs get,
// with -benchmark, and reads its wall-clock time back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::bench {

// Whether an `ffmpeg` executable is on the PATH.
bool FfmpegCliAvailable();

// Runs `arguments` (after "ffmpeg -hide_banner -nostdin -benchmark") through
// the shell with `stdinPath` on its standard input (empty: none). The `rtime`
// of -benchmark in seconds, or a negative value when ffmpeg failed;
// `errorText` then holds the end of its messages.
double RunFfmpegTimed(const std::string& arguments, const std::string& stdinPath, std::string* errorText);

// Decodes `encodedPath` to raw yuv420p frames of width x height, all of them
// concatenated (empty on failure).
std::vector<uint8_t> DecodeToI420(const std::string& encodedPath, int width, int height);

// A file name under the temporary directory, unique for this process.
std::string TempPath(const std::string& name);

}  // namespace orvan::bench
