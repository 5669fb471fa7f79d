// The codec parameters and time base of each stream of the open input,
// copied by the demux thread for the decode threads (the input's stream list
// may grow while it is read, so they never look into it themselves).
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

#include "streaming/playback/codec_parameters.h"

namespace orvan::internal {

// Free-threaded.
class StreamCodecs {
 public:
  void set(int index, const AVCodecParameters* params, AVRational timeBase) {
    auto copy = CopyCodecParameters(params);
    std::lock_guard<std::mutex> lock(mutex_);
    params_[index] = std::move(copy);
    timeBase_[index] = timeBase;
  }
  // False when the stream is unknown.
  bool get(int index, std::shared_ptr<AVCodecParameters>* params, AVRational* timeBase) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto p = params_.find(index);
    auto t = timeBase_.find(index);
    if (p == params_.end() || t == timeBase_.end()) return false;
    *params = p->second;
    *timeBase = t->second;
    return true;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    params_.clear();
    timeBase_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<AVCodecParameters>> params_;
  std::map<int, AVRational> timeBase_;
};

// An accurate seek's cut: decoded media of the seek's serial that ends before
// the target is dropped. Free-threaded (written by the demux thread).
class AccurateSeekCut {
 public:
  void set(double fromSec, int serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    fromSec_ = fromSec;
    serial_ = serial;
  }
  void clear() { set(-1, -1); }
  // Media of `serial` that starts at `pts` and lasts `duration` seconds is dropped.
  bool drops(int serial, double pts, double duration) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fromSec_ >= 0 && serial == serial_ && !std::isnan(pts) && pts + duration < fromSec_;
  }

 private:
  mutable std::mutex mutex_;
  double fromSec_ = -1;
  int serial_ = -1;
};

}  // namespace orvan::internal
