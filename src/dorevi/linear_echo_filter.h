// What the echo canceller needs of its linear echo filter: one block of the
// aligned far end and the capture in, the capture with the echo estimate
// removed out. Two kinds: the multidelay block filter and the subband NLMS
// filter for long tails.
#pragma once

namespace orvan::dorevi {

class ILinearEchoFilter {
 public:
  virtual ~ILinearEchoFilter() = default;
  virtual bool ok() const = 0;
  virtual void reset() = 0;
  // One block: far (already aligned to the echo) and capture in.
  virtual void process(const float* far, const float* capture, float* out) = 0;
  // Estimated ratio of residual echo power to echo estimate power.
  virtual float leak() const = 0;
  // Smoothed echo return loss enhancement in dB.
  virtual float erleDb() const = 0;
  virtual bool adapted() const = 0;
  virtual int resets() const = 0;
  virtual bool saturated() const = 0;
  // The partition (block of the filter) where the echo path peaks.
  virtual int peakPartition() const { return 0; }
  // A second far reference's spectrum for the next block; 12000 for a
  // filter that has none.
  virtual int setSecondReference(const float* /*re*/, const float* /*im*/, int /*bins*/) { return 12000; }
  // The capture's smoothed power spectrum (block + 1 bins), kept by filters
  // that have one (null otherwise): it bounds the suppressor's comfort noise
  // by what the microphone really carries.
  virtual void updateNearPower(const float* /*capture*/, int /*n*/) {}
  virtual const float* nearPower() const { return nullptr; }
};

}  // namespace orvan::dorevi
