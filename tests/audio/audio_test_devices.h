// Device records for tests on the fake audio HAL.
#pragma once

#include <string>

#include "platform/audio_hal.h"

namespace orvan::internal {

// A present device named "<id>-name"; `monitorOf` makes an input a monitor.
inline AudioHalDevice TestAudioDevice(const std::string& id, bool input,
                                      AudioStreamFormat format = {48000, 2},
                                      const std::string& monitorOf = "") {
  AudioHalDevice d;
  d.id = id;
  d.name = id + "-name";
  d.input = input;
  d.nativeFormat = format;
  d.monitorOf = monitorOf;
  return d;
}

}  // namespace orvan::internal
