// AAC for publishers over the platform AAC encoder (platform/aac_codec.h;
// FFmpeg's native AAC-LC on Linux). The "CoreAudio" name is kept from the
// platform converter it is shaped after. Packets are stamped on the encoder's
// own sample clock, (samples before the packet - priming) / rate, so the
// first packet (the encoder's priming) carries a negative time.
#pragma once

#include <memory>

#include "orvan/audio_encoder.h"

namespace orvan {

// A new, uninitialised AAC encoder.
std::unique_ptr<IAudioEncoder> CreateCoreAudioAACEncoder();

}  // namespace orvan
