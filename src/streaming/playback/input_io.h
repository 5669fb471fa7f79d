// What one FFmpeg input of the media puller needs around its blocking I/O:
// the interrupt callback (a stop request or an expired read deadline aborts
// the call) and, for demuxers that open further resources themselves (HLS
// segments and playlist reloads), nested opens restricted to the input's
// protocol list, with a read time-out, that count the bytes received and the
// time spent waiting for them: the throughput the variant selection needs.
// The input itself, when FFmpeg opens it through them, is FFmpeg's own
// context (FFmpeg closes it without our close function) and goes uncounted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct AVDictionary;
struct AVFormatContext;
struct AVIOInterruptCB;

namespace orvan::internal {

// Installed on one format context and outliving it. The abort test and the
// deadline are read on the thread that runs the context's I/O; the counters
// are free-threaded.
class InputIo {
 public:
  // `protocols`: FFmpeg's protocol whitelist for nested opens;
  // `timeoutUs`: their read time-out.
  InputIo(std::string protocols, int64_t timeoutUs);
  InputIo(const InputIo&) = delete;
  InputIo& operator=(const InputIo&) = delete;

  // Sets the interrupt callback of `ctx` and, with `nestedOpens`, its open
  // and close functions for the resources its demuxer opens itself.
  void install(AVFormatContext* ctx, bool nestedOpens);
  // Adds to the open options of an input with nested opens what keeps
  // FFmpeg from reusing their contexts: its HTTP keep-alive sends the next
  // request over the connection of a context it made itself, which ours are
  // not.
  static void addNestedOpenOptions(AVDictionary** options);
  // What else aborts a blocking call (a stop request). Change it only while
  // no I/O of the context runs.
  void setAbortTest(std::function<bool()> test) { abortTest_ = std::move(test); }
  // Aborts calls that are still blocking `ns` from now; 0 disarms.
  void armDeadline(int64_t ns);
  void disarmDeadline() { deadlineNs_ = 0; }
  // Also counts nested reads into `counter` (may be null).
  void setByteCounter(std::atomic<int64_t>* counter) { byteCounter_ = counter; }

  int64_t bytesReceived() const { return bytes_; }
  // Nanoseconds spent inside nested reads.
  int64_t busyNs() const { return busyNs_; }
  const std::string& protocols() const { return protocols_; }
  int64_t timeoutUs() const { return timeoutUs_; }

  // Counts one nested read.
  void count(int64_t bytes, int64_t ns);
  bool shouldAbort() const;
  // The interrupt record for calls made outside a format context.
  AVIOInterruptCB interruptCallback() const;

 private:
  const std::string protocols_;
  const int64_t timeoutUs_;
  std::function<bool()> abortTest_;
  std::atomic<int64_t> deadlineNs_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> busyNs_{0};
  std::atomic<std::atomic<int64_t>*> byteCounter_{nullptr};
};

int64_t SteadyNowNs();

}  // namespace orvan::internal
