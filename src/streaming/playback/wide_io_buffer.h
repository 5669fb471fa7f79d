// The media puller's own reader for sources other than RTMP: FFmpeg's I/O
// on the address, read through a large buffer that each read fills for up to
// a quarter of a second, counting the bytes it receives (the dead-connection
// check of the puller watches that count).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct AVIOContext;
struct AVIOInterruptCB;
struct AVDictionary;

namespace orvan::streaming {

inline constexpr int kWideIoBufferBytes = 1024 * 1024;

// One thread (the demux thread) opens, reads and closes.
class WideIoBuffer {
 public:
  WideIoBuffer() = default;
  ~WideIoBuffer() { close(); }
  WideIoBuffer(const WideIoBuffer&) = delete;
  WideIoBuffer& operator=(const WideIoBuffer&) = delete;

  // Opens `address` and returns the I/O context to hand to FFmpeg, or null:
  // with `*error` the FFmpeg code when the address could not be opened, 0
  // when the buffer could not be set up. `counter` may be null.
  AVIOContext* open(const std::string& address, const AVIOInterruptCB* interrupt, AVDictionary** options,
                    int* error, std::atomic<int64_t>* counter, int size);
  void close();
  bool isOpen() const { return outer_ != nullptr; }
  AVIOContext* context() const { return outer_; }

  // The read callback: fills `buffer` for up to 250 ms with what arrives
  // without waiting. Once it holds data it never waits for more: data in
  // hand goes to the demuxer even when the connection stalls after it.
  static int readPacket(void* opaque, uint8_t* buffer, int size);
  static int64_t seekPacket(void* opaque, int64_t offset, int whence);

 private:
  // FFmpeg may search an I/O context's opaque for options as if it were an
  // object with a class; the null first member makes that search end here.
  struct Record {
    const void* noClass = nullptr;
    AVIOContext* inner = nullptr;
    std::atomic<int64_t>* counter = nullptr;
  };
  AVIOContext* outer_ = nullptr;
  Record record_;
};

}  // namespace orvan::streaming
