#include "encoder/encoder_test_doubles.h"

namespace orvan::test {
namespace {

using namespace internal;

class RecordingCompressionSession : public ICompressionSession {
 public:
  RecordingCompressionSession(std::shared_ptr<SessionLog> log, std::unique_ptr<ICompressionSession> real,
                              int32_t width, int32_t height)
      : log_(std::move(log)), real_(std::move(real)) {
    if (!real_) pool_ = PixelBufferPool::Create(width, height, kPixelFormat420v);
  }

  int setProperty(CompressionProperty property, const PropertyValue& value) override {
    log_->properties.emplace_back(property, value);
    return real_ ? real_->setProperty(property, value) : kSessionSuccess;
  }
  int copyUsingHardwareAcceleratedEncoder(bool& out) const override {
    if (real_) return real_->copyUsingHardwareAcceleratedEncoder(out);
    out = true;
    return kSessionSuccess;
  }
  int prepareToEncodeFrames() override { return real_ ? real_->prepareToEncodeFrames() : kSessionSuccess; }
  std::shared_ptr<PixelBufferPool> pixelBufferPool() override { return real_ ? real_->pixelBufferPool() : pool_; }
  int encodeFrame(PixelBuffer* image, MediaTime pts, MediaTime duration, bool forceKeyFrame) override {
    const int index = static_cast<int>(log_->forcedKeyFrames.size());
    log_->forcedKeyFrames.push_back(forceKeyFrame);
    log_->inputFormats.push_back(image->pixelFormat());
    log_->inputSizes.emplace_back(image->width(), image->height());
    if (log_->failFromFrame >= 0 && index >= log_->failFromFrame) return kSessionErrorEncoderMalfunction;
    return real_ ? real_->encodeFrame(image, pts, duration, forceKeyFrame) : kSessionSuccess;
  }
  int completeFrames() override { return real_ ? real_->completeFrames() : kSessionSuccess; }
  void invalidate() override {
    if (real_) real_->invalidate();
    pool_.reset();
  }
  std::string encoderName() const override { return real_ ? real_->encoderName() : "recording"; }

 private:
  std::shared_ptr<SessionLog> log_;
  std::unique_ptr<ICompressionSession> real_;
  std::shared_ptr<PixelBufferPool> pool_;
};

}  // namespace

ScopedRecordingSessions::ScopedRecordingSessions(bool overReal) : log_(std::make_shared<SessionLog>()) {
  std::shared_ptr<SessionLog> log = log_;
  SetCompressionSessionFactoryForTesting(
      [log, overReal](int32_t width, int32_t height, uint32_t codecType, const SourceImageAttributes& attributes,
                      CompressionOutputCallback callback, std::unique_ptr<ICompressionSession>& out) {
        std::unique_ptr<ICompressionSession> real;
        if (overReal) {
          const int status =
              CreatePlatformCompressionSession(width, height, codecType, attributes, std::move(callback), real);
          if (status != kSessionSuccess) return status;
        }
        ++log->sessionsCreated;
        out = std::make_unique<RecordingCompressionSession>(log, std::move(real), width, height);
        return kSessionSuccess;
      });
}

ScopedRecordingSessions::~ScopedRecordingSessions() { SetCompressionSessionFactoryForTesting(nullptr); }

}  // namespace orvan::test
