// The SDK's audio encoders for publishers: interleaved 16-bit PCM in, encoded
// packets out through a callback, synchronously inside encode(). AAC-LC (the
// platform encoder; FFmpeg's native AAC on Linux) and Opus (48 kHz, 20 ms
// packets, any input rate that is a multiple of 100 Hz resampled, any input
// channel count converted to the encoder's).
#ifndef ORVAN_AUDIO_ENCODER_H_
#define ORVAN_AUDIO_ENCODER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/audio_frame.h"
#include "orvan/encoded_frame.h"

namespace orvan {

struct AudioEncoderConfig {
  int32_t sampleRate = 48000;  // Hz
  int32_t channels = 2;
  int32_t bitsPerSample = 16;  // carried only: the input is always 16-bit
  AudioCodecType codec = AudioCodecType::AAC;
  int32_t profile = 0;  // AAC object type: 0 AAC-LC, 1 HE-AAC, 2 HE-AAC v2
  int32_t bitrate = 128000;  // bps
  int32_t reserved1 = 64000;  // carried unchanged; no encoder reads it
  int32_t reserved2 = 1000;   // carried unchanged; no encoder reads it
  int32_t frameSize = 1024;  // samples per channel per packet (960 for Opus)
};

using EncodedAudioFrameCallback = std::function<void(const EncodedAudioFrame& frame)>;
using AudioEncoderErrorCallback = std::function<void(int code, const std::string& message)>;

// Every operation is serialised on the encoder's own lock; the encoded-frame
// callback runs on the caller of encode() (or flush()) while that lock is
// held, so it must not call back into the same encoder. Set the callbacks
// before audio flows.
class IAudioEncoder : public IAudioFrameSink {
 public:
  ~IAudioEncoder() override = default;

  // Encodes the chunk; its timestamp is not used (packets are stamped on the
  // encoder's own sample clock).
  void onAudioFrame(const AudioFrame& frame) override {
    encode(frame.samples, frame.frames, frame.channels, frame.sampleRate, frame.timestampNs);
  }
  std::string sinkName() const override { return "AudioEncoder"; }
  bool isReady() const override { return isInitialized(); }

  // 0 on success. A second call starts over (the next packet carries the
  // codec configuration again).
  virtual int initialize(const AudioEncoderConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // `pcm` holds samplesPerChannel x channels interleaved samples. 0 on
  // success, -1 when not initialised or the input is refused.
  virtual int encode(const int16_t* pcm, int samplesPerChannel, int channels, int sampleRate,
                     int64_t timestampNs) = 0;
  // 0 when the encoder takes the rate, -1 otherwise.
  virtual int setBitrate(int bitsPerSecond) = 0;
  virtual AudioEncoderConfig getConfig() const = 0;
  virtual std::string getName() const = 0;
  virtual void setEncodedFrameCallback(EncodedAudioFrameCallback callback) = 0;
  // Stored; the SDK's encoders report failures through their results.
  virtual void setErrorCallback(AudioEncoderErrorCallback callback) = 0;
  // AAC: the pending PCM, zero-padded, as at most one last packet. Opus:
  // the pending PCM is dropped.
  virtual void flush() = 0;
  // AudioSpecificConfig (AAC) or the 19-byte "OpusHead" (Opus); empty before
  // initialize().
  virtual std::vector<uint8_t> getCodecConfig() const = 0;
};

class AudioEncoderFactory {
 public:
  // A new, uninitialised encoder for config.codec (AAC or Opus); null for any
  // other codec. The caller calls initialize().
  static std::unique_ptr<IAudioEncoder> create(const AudioEncoderConfig& config);
  static bool isCodecSupported(AudioCodecType codec);
};

}  // namespace orvan

#endif  // ORVAN_AUDIO_ENCODER_H_
