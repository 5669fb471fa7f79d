// Grades a stream of once-per-tick network measurements into an uplink and a
// downlink grade: 1 (best) to 5 (worst), 0 unknown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace orvan {

// One tick's measurements; a negative value means unknown.
struct QualitySample {
  int64_t uplinkLost = -1;   // our packets the remote side reported lost this tick
  int64_t uplinkSent = -1;   // packets we sent this tick
  double rttMs = -1;
  double targetBitrateBps = -1;  // encoder target
  double sendBitrateBps = -1;    // measured video send rate
  bool uplinkValid = false;      // the remote side's reports are fresh
  int64_t downlinkLost = -1;
  int64_t downlinkExpected = -1;
  int64_t downlinkRetransmitted = 0;
  double jitterMs = -1;
  bool stalled = false;  // the remote video made no progress this tick
  bool downlinkValid = false;
};

// Pure arithmetic on fixed rings: no allocation, clock, lock or logging.
// Threads: none of its own; the owner serialises push and the reads.
class NetworkQualityGrader {
 public:
  // The last N values; the oldest is overwritten.
  template <typename T, size_t N>
  class Ring {
   public:
    static constexpr size_t kCapacity = N;
    void push(const T& value) {
      slots_[next_] = value;
      next_ = (next_ + 1) % N;
      count_ = count_ < N ? count_ + 1 : N;
    }
    void reset() { *this = Ring(); }
    size_t filled() const { return count_; }

   protected:
    std::array<T, N> slots_{};
    size_t count_ = 0;
    size_t next_ = 0;
  };

  // Packet loss over the last five ticks.
  class LossWindow : public Ring<std::pair<int64_t, int64_t>, 5> {
   public:
    void push(int64_t lost, int64_t total) { Ring::push({lost, total}); }
    // Percent lost; -1 with fewer than three ticks or no packets.
    double ratio() const;
  };

  // Median of the last five values.
  class MedianWindow : public Ring<double, 5> {
   public:
    // -1 with fewer than three values.
    double median() const;
  };

  // Stalled ticks among the last twenty.
  class StallWindow : public Ring<bool, 20> {
   public:
    int ticks() const;
  };

  NetworkQualityGrader() = default;
  void reset();
  // Consumes one tick; read the grades afterwards.
  void push(const QualitySample& sample);
  int32_t uplinkGrade() const { return uplinkGrade_; }
  int32_t downlinkGrade() const { return downlinkGrade_; }

 private:
  LossWindow uplinkLoss_;
  LossWindow residualLoss_;
  MedianWindow rttWindow_;
  MedianWindow jitterWindow_;
  StallWindow stallWindow_;
  // Highest target bitrate seen while the send rate kept up with it.
  double peakTargetBps_ = 0;
  // The last push's grades, and the reference of the next one's hysteresis.
  int32_t uplinkGrade_ = 0;
  int32_t downlinkGrade_ = 0;
};

}  // namespace orvan
