// The SDK's video encoder for publishers, outside any call: IVideoFrames in,
// Annex-B EncodedVideoFrames (with SPS/PPS on key frames) out through a
// callback. One implementation: the SDK's libwebrtc H.264 encoder (the
// platform encoder with OpenH264 as its software fallback), driven on a
// worker thread of its own with a queue of at most five frames.
#ifndef ORVAN_VIDEO_ENCODER_H_
#define ORVAN_VIDEO_ENCODER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/encoded_frame.h"
#include "orvan/engine_types.h"
#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"

namespace orvan {

// Other values in 1..4 are accepted by nothing.
enum class EncoderType : int32_t {
  Default = 0,   // the factory's choice
  WebRTC = 5,    // libwebrtc's encoder: the platform encoder, OpenH264 behind it
  Platform = 6,  // served by the same encoder (it tries the platform first)
};

struct EncoderCapability {
  EncoderType type = EncoderType::Default;
  std::string name;
  std::vector<VideoCodecType> codecs;
  int32_t maxWidth = 0;
  int32_t maxHeight = 0;
  bool hardware = false;
  // Reported as the encoder gives them; the SDK does not interpret them.
  bool flag2 = false;
  bool flag3 = false;
  bool flag4 = false;
};

using EncodedVideoFrameCallback = std::function<void(const EncodedVideoFrame& frame)>;
using VideoEncoderErrorCallback = std::function<void(int code, const std::string& message)>;

// Threads: onFrame from the frame producer (it never waits for encoding);
// encode on the encoder's worker thread or a caller's; the rest from any
// thread. The encoded-frame callback runs on the thread the encoder delivers
// on. Set the callbacks before frames flow.
//
// Of VideoEncoderConfig (orvan/engine_types.h) the encoder reads width and
// height (<= 0: the first frame's), frameRate (<= 0: 30), bitrate,
// minBitrate, maxBitrate and gop (frames between key frames; <= 0: key frames
// on request, and still one every 30 frames); the other fields are carried.
class IVideoEncoder : public IVideoFrameSink {
 public:
  ~IVideoEncoder() override = default;

  // Paced to the rate of setFrameRate (when set), queued (the oldest of a
  // full queue is dropped) and encoded on the worker.
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override = 0;
  std::string sinkName() const override = 0;
  bool isReady() const override = 0;

  // 0 on success (also when already initialised).
  virtual int initialize(const VideoEncoderConfig& config) = 0;
  // Stops the worker (queued frames are dropped) and frees the encoder.
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // Encodes one frame now, on the calling thread. 0 on success, -1 on failure.
  virtual int encode(const std::shared_ptr<IVideoFrame>& frame) = 0;
  // The next encoded frame is a key frame.
  virtual void requestKeyFrame() = 0;
  // 0, or -1 when not initialised.
  virtual int setBitrate(int bitsPerSecond) = 0;
  // 0, or -1 when not initialised. A rate set here also paces onFrame.
  virtual int setFrameRate(int fps) = 0;
  virtual VideoEncoderConfig getConfig() const = 0;
  virtual EncoderType getType() const = 0;
  virtual std::string getName() const = 0;
  virtual void setEncodedFrameCallback(EncodedVideoFrameCallback callback) = 0;
  // Called with libwebrtc's code and "Encode failed" when a frame fails.
  virtual void setErrorCallback(VideoEncoderErrorCallback callback) = 0;
  // Nothing is held back by this encoder: delivers nothing.
  virtual void flush() = 0;
};

class VideoEncoderFactory {
 public:
  // An initialised encoder (H.264, platform encoder first, software
  // fallback), or null when it cannot be made at `config`.
  static std::unique_ptr<IVideoEncoder> create(const VideoEncoderConfig& config);
  // The same encoder whatever the type.
  static std::unique_ptr<IVideoEncoder> create(EncoderType type, const VideoEncoderConfig& config);
  static std::vector<EncoderCapability> getAvailableEncoders();
  static bool isEncoderAvailable(EncoderType type);
  static bool isHardwareEncodingAvailable(VideoCodecType codec);
};

}  // namespace orvan

#endif  // ORVAN_VIDEO_ENCODER_H_
