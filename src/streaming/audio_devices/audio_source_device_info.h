// One entry of the speaker and microphone lists.
#pragma once

#include <string>

namespace orvan::internal {

struct AudioSourceDeviceInfo {
  std::string id;    // the server's device name
  std::string name;  // its description
  bool isInput = false;
  bool isDefault = false;  // the default device of its direction

  bool operator==(const AudioSourceDeviceInfo&) const = default;
};

}  // namespace orvan::internal
