// Developer tool: follows received video frames from decode to the screen
// and writes one CSV row per frame (frame_trace_<time>.csv in the log
// directory) with its monotonic stage times and outcome. Switched on by
// [diag] frame_trace = true in the internal configuration; when off, every
// recording call costs one check of a cached flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvan::diagnostics::frame_trace {

bool Enabled();
// The monotonic microsecond clock of every time in the trace.
int64_t NowUs();

// A frame is named by the address of its SDK frame object.
void OnDecoded(const void* frame, int32_t frameId, uint32_t rtpTs, int32_t width, int32_t height,
               int64_t firstPktUs, int64_t lastPktUs, int64_t decodedUs, int64_t contentUs);
void OnDropped(const void* frame, const char* reason);
// The frame's trace number, 0 when it is not traced.
uint64_t OnSubmitted(const void* frame, int64_t submitUs);
void OnEnqueued(const void* frame, int64_t enqueueUs);
void OnStages(uint64_t seq, int64_t renderEntryUs, int64_t publishUs, int64_t pickupUs, int64_t presentCallUs);
void OnFinished(uint64_t seq, int64_t submitUs, int64_t glassUs, const char* result);
void OnPresented(uint64_t seq, int64_t glassUs);

// The encoded-video dump, [diag] dump_video = true: each encoded frame that
// reaches the platform decoder is appended to video_dump_<time>.h264 (or
// .h265, by the first frame) with one row in video_dump_<time>.csv.
bool DumpEnabled();
void DumpEncoded(bool hevc, const uint8_t* data, size_t size, uint32_t rtpTs, bool keyFrame, int32_t width,
                 int32_t height, int64_t firstPktUs, int64_t lastPktUs, int64_t decodeUs);

// For tests and the benchmark: overrides the configuration's switch and the
// folder of the trace file (empty: the log directory, else /tmp); flushes
// and closes the current file. The switch also forgets every tracked frame.
void SetEnabledForTesting(bool enabled);
void SetOutputDirectoryForTesting(const std::string& dir);
// The path of the trace file being written; empty before the first row.
std::string CurrentPath();
// The dump's switch (closes its files); the bitstream file being written
// (flushed), empty before the first frame.
void SetDumpEnabledForTesting(bool enabled);
std::string CurrentDumpPath();

}  // namespace orvan::diagnostics::frame_trace
