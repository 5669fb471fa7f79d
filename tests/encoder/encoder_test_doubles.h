// Stand-ins for the encoder tests: a compression session that records what
// the core asks of it (optionally over a real session, with failures on
// demand), a scripted encoder core, and a scripted libwebrtc encoder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoder/video_encoder_core.h"
#include "platform/compression_session.h"

namespace orvan::test {

// What every RecordingCompressionSession made since the last Install saw.
struct SessionLog {
  int sessionsCreated = 0;
  std::vector<std::pair<internal::CompressionProperty, internal::PropertyValue>> properties;
  std::vector<bool> forcedKeyFrames;  // one entry per encodeFrame
  std::vector<uint32_t> inputFormats;
  std::vector<std::pair<int, int>> inputSizes;
  // encodeFrame fails with kSessionErrorEncoderMalfunction from this frame
  // (counted over all sessions) on; -1 never.
  int failFromFrame = -1;

  // Values set for `property`, in order.
  template <typename T>
  std::vector<T> valuesOf(internal::CompressionProperty property) const {
    std::vector<T> out;
    for (const auto& [p, v] : properties) {
      if (p == property) {
        if (const T* value = std::get_if<T>(&v)) out.push_back(*value);
      }
    }
    return out;
  }
};

// Routes CreateCompressionSession to recording sessions while it lives;
// `overReal` makes them pass everything on to a platform session.
class ScopedRecordingSessions {
 public:
  explicit ScopedRecordingSessions(bool overReal);
  ~ScopedRecordingSessions();
  SessionLog& log() { return *log_; }

 private:
  std::shared_ptr<SessionLog> log_;
};

// An encoder core that records its calls and answers from a script.
class ScriptedCore : public internal::IVideoEncoderCore {
 public:
  struct Record {
    std::vector<internal::VideoEncoderSetting> inits;
    std::vector<internal::RateControl> rates;
    int submits = 0;
    int keyFrameRequests = 0;
    int releases = 0;
  };

  explicit ScriptedCore(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  std::error_code initResult;
  // Result of the next SubmitFrame calls, in order; success once empty.
  std::vector<std::error_code> submitResults;
  // Bytes Encode hands out (empty: nothing produced).
  std::vector<uint8_t> output = {0, 0, 0, 1, 0x65, 0x88};
  bool outputKey = false;

  std::error_code Init(const internal::VideoEncoderSetting& setting) override {
    record_->inits.push_back(setting);
    return initResult;
  }
  std::error_code SubmitFrame(internal::VideoEncodeFrameInfo&) override {
    ++record_->submits;
    if (submitResults.empty()) return {};
    const std::error_code result = submitResults.front();
    submitResults.erase(submitResults.begin());
    return result;
  }
  std::error_code Encode(internal::VideoEncodeFrameInfo& info) override {
    if (output.empty()) return {};
    info.outputBuffer->SetSize(0);
    info.outputBuffer->Append(output.data(), output.size());
    info.frameType = outputKey ? internal::kFrameTypeKey : internal::kFrameTypeDelta;
    return {};
  }
  void Release() override { ++record_->releases; }
  void SetRate(const internal::RateControl& rate) override { record_->rates.push_back(rate); }
  std::string_view ImplementName() const override { return "ScriptedCore"; }
  void RequestKeyFrame() override { ++record_->keyFrameRequests; }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace orvan::test
