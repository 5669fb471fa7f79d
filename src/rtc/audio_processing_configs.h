// The audio processing a WebRTC stack hands its factory: the call's two
// fixed configurations and the publishing paths' pass-through one.
#pragma once

#include <memory>

#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "orvan/engine_types.h"

namespace orvan::internal {

// The two fixed audio-processing configurations of a call: the microphone
// one (AEC3, high-pass filter, moderate noise suppression, AGC2 with a
// -70 dBFS noise cap; its adaptive digital gain only where AGC2's voice
// detector works, GainControlDetectsVoice) and the pass-through one (no
// processing).
webrtc::AudioProcessing::Config MicrophoneProcessingConfig();
webrtc::AudioProcessing::Config PassThroughProcessingConfig();
// AEC3 with the call tuning of the dominant-near-end detector.
std::unique_ptr<webrtc::EchoControlFactory> CreateCallEchoControlFactory();

// The call's audio processing: the microphone configuration with AEC3 for a
// microphone whose module does not already cancel echo, pass-through
// otherwise. Logs which one it chose.
rtc::scoped_refptr<webrtc::AudioProcessing> CreateCallAudioProcessing(AudioSourceType sourceType,
                                                                      bool aecDoneInAdm);

// The publishing paths' configuration: every stage off, so captured audio
// keeps its channels and is not altered.
webrtc::AudioProcessing::Config StreamingProcessingConfig();

// The microphone configuration's adaptive digital gain alone (every other
// stage off), for a gain that runs after the echo canceller's pipeline.
webrtc::AudioProcessing::Config MicrophoneGainConfig();

}  // namespace orvan::internal
