#include "streaming/playback/av_packet_queue.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace orvan::internal {

AvPacketQueue::~AvPacketQueue() { flush(); }

bool AvPacketQueue::put(const AVPacket* packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abortRequest_) return false;
  AVPacket* copy = av_packet_alloc();
  if (copy == nullptr) return false;
  const int rc = (packet->data != nullptr || packet->size != 0) ? av_packet_ref(copy, packet)
                                                                 : av_packet_copy_props(copy, packet);
  if (rc < 0) {
    av_packet_free(&copy);
    return false;
  }
  duration_ += copy->duration;
  size_ += copy->size;
  packets_.push_back(copy);
  cond_.notify_one();
  return true;
}

bool AvPacketQueue::get(AVPacket** packet, bool block, int* serial) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (abortRequest_) return false;
    if (!packets_.empty()) {
      if (serial != nullptr) *serial = serial_;
      AVPacket* front = packets_.front();
      packets_.pop_front();
      duration_ -= front->duration;
      size_ -= front->size;
      *packet = front;
      return true;
    }
    if (!block) return false;
    cond_.wait(lock);
  }
}

void AvPacketQueue::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (AVPacket* p : packets_) av_packet_free(&p);
  packets_.clear();
  size_ = 0;
  duration_ = 0;
  ++serial_;
}

void AvPacketQueue::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  abortRequest_ = true;
  cond_.notify_all();
}

int64_t AvPacketQueue::nbPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(packets_.size());
}

int64_t AvPacketQueue::sizeBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

int64_t AvPacketQueue::durationMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timeBase_.num == 0 || timeBase_.den == 0) return 0;
  return av_rescale_q(duration_, timeBase_, AVRational{1, 1000});
}

void AvPacketQueue::setTimeBase(AVRational timeBase) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeBase_ = timeBase;
}

}  // namespace orvan::internal
