#include "streaming_manager/still_picture_source.h"

#include <pthread.h>

#include <chrono>

#include "libyuv/convert.h"
#include "platform/i420_buffer_video_frame.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "StillPictureSource";
constexpr int kDefaultFps = 30;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<StillPictureSource> StillPictureSource::FromBgra(const void* bgra, int width, int height) {
  if (bgra == nullptr || width < 1 || height < 1 || width > kMaxStillPictureSide || height > kMaxStillPictureSide) {
    RTC_LOG(LS_ERROR) << kTag << ": refused a bitmap of " << width << "x" << height
                      << (bgra == nullptr ? " without pixels" : "");
    return nullptr;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> picture = webrtc::I420Buffer::Create(width, height);
  // libyuv's "ARGB" is B, G, R, A in memory.
  libyuv::ARGBToI420(static_cast<const uint8_t*>(bgra), width * 4, picture->MutableDataY(), picture->StrideY(),
                     picture->MutableDataU(), picture->StrideU(), picture->MutableDataV(), picture->StrideV(), width,
                     height);
  return std::unique_ptr<StillPictureSource>(new StillPictureSource(std::move(picture)));
}

StillPictureSource::StillPictureSource(rtc::scoped_refptr<webrtc::I420Buffer> picture)
    : picture_(std::move(picture)) {}

StillPictureSource::~StillPictureSource() { stop(); }

void StillPictureSource::start(int fps, FrameCallback callback) {
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  thread_ = std::thread([this, fps, callback = std::move(callback)] { run(fps, callback); });
}

void StillPictureSource::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void StillPictureSource::run(int fps, FrameCallback callback) {
  pthread_setname_np(pthread_self(), "orvan-still-pic");  // 15 characters at most
  const auto period = std::chrono::nanoseconds(1000000000LL / (fps >= 1 ? fps : kDefaultFps));
  auto next = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return !running_; })) return;
    }
    // The picture is never written after construction: frames share it.
    if (callback) callback(CreateI420BufferVideoFrame(picture_, SteadyNowNs(), 0));
    // Slots missed while the consumer or the machine held this thread are
    // skipped: the next frame waits for the next slot instead of a burst of
    // the same picture with nearly the same times.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

}  // namespace orvan::internal
