// A binder's reporting window (sums, peaks and latest values of the samples
// of one window) and its media-state machine (connection and media flow,
// outages of expected media). Not locked: each lives inside one binder and
// is used under the binder's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "qoe/qoe_fields.h"

namespace orvan::qoe {

class QoeWindowAccumulator {
 public:
  void anchor(int64_t nowMs);
  int64_t elapsedMs(int64_t nowMs) const;
  bool anchored() const { return anchored_; }
  void observe(const QoeFields& fields, int64_t nowMs, bool evidenceAllowed);
  // The window's fields when it lasted minWindowMs (and held evidence when
  // asked); the accumulator is idle afterwards.
  std::optional<QoeFields> drain(int64_t nowMs, int64_t minWindowMs, bool requireEvidence);
  void reset();

  static bool fieldsHaveQualityEvidence(const QoeFields& fields);

 private:
  struct Sum {
    double total = 0;
    bool isDouble = false;
  };

  bool anchored_ = false;
  int64_t anchorMs_ = 0;
  bool evidence_ = false;
  QoeFields latest_;
  std::map<std::string, Sum> sums_;
  std::map<std::string, QoeValue> peakValues_;
  std::map<std::string, double> peaks_;
};

class QoeMediaStateTracker {
 public:
  QoeMediaStateTracker() { reset(true); }

  void reset(bool mediaExpected);
  void markConnected();
  void markReconnectStarted(int64_t nowMs);
  void markRoundStarted(int64_t nowMs);
  void markTransportReady();
  // (generation, outage ms) when an outage closed.
  std::optional<std::pair<int64_t, int64_t>> markMediaFlowing(int64_t nowMs);
  void noteMediaDuringReconnect(bool flowing, int64_t nowMs);
  bool setMediaExpected(bool expected, int64_t nowMs);
  void markFailed(int64_t nowMs);

  bool awaitingFirstMedia() const;
  bool mediaFlowing() const { return media_ == "FLOWING"; }
  bool mediaExpected() const { return mediaExpected_; }
  QoeFields currentFields() const;
  QoeFields consumeOutageDelta(int64_t nowMs);
  QoeFields sampleFields(int64_t nowMs);

 private:
  void openOutage(int64_t t);
  void closeOutage(int64_t t);

  std::string connection_;
  std::string media_;
  bool mediaExpected_ = true;
  int64_t generation_ = 0;
  bool outageOpen_ = false;
  int64_t outageStart_ = 0;
  int64_t outageTotal_ = 0;
  int64_t outageReported_ = 0;
};

}  // namespace orvan::qoe
