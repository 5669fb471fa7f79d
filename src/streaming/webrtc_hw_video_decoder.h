// libwebrtc's view of the SDK's platform decoder: Annex-B access units from
// the RTP receive path in, native frames carrying the decoded pixel-buffer
// frames out, matched to their input by RTP timestamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "api/video_codecs/video_decoder.h"
#include "platform/hw_video_decoder_interface.h"
#include "streaming/decoded_frame_handoff.h"

namespace orvan::internal {

// Configure, Decode and Release run on libwebrtc's decoding thread; decoded
// frames reach the registered callback on a handoff thread of their own
// (DecodedFrameHandoff): a callback that is still busy when newer frames are
// decoded gets the newest next, never a queue of stale ones, and decoding
// never waits for it. No frame is delivered after Release returns.
class WebRtcHwVideoDecoder : public webrtc::VideoDecoder {
 public:
  // Timestamps of frames handed to the platform decoder and not delivered yet.
  static constexpr size_t kMaxPendingTimestamps = 12;

  // `codec` is kVideoCodecIdH264 or kVideoCodecIdHevc.
  explicit WebRtcHwVideoDecoder(int codec);
  ~WebRtcHwVideoDecoder() override;

  // False when no platform decoder can be made (libwebrtc's fallback then
  // takes over); a decoder held from before stays.
  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& image, bool missingFrames, int64_t renderTimeMs) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override;

  size_t pendingTimestampCount() const;

 private:
  // Appends the encoded frame to the diagnostics' encoded-video dump.
  void dumpEncoded(const webrtc::EncodedImage& image) const;

  std::unique_ptr<IVideoDecoder> createHw();
  // On the platform decoder's output thread.
  void deliverFrame(std::shared_ptr<IVideoFrame> frame);

  std::unique_ptr<IVideoDecoder> hw_;
  std::atomic<webrtc::DecodedImageCallback*> callback_{nullptr};
  int32_t width_ = 0;
  int32_t height_ = 0;
  const int32_t codec_;
  mutable std::mutex mutex_;
  std::deque<uint32_t> pending_;  // guarded by mutex_
  // Declared last: destroyed first, while what its callbacks use still exists.
  const std::unique_ptr<DecodedFrameHandoff> handoff_;
};

}  // namespace orvan::internal
