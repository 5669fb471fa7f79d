// The proxy the SDK's service requests go through, as the areas below its
// owner (src/tarvik) see it: they are handed a source instead of reaching up.
#pragma once

#include <string>

namespace orvan::internal {

class IProxyAddressSource {
 public:
  virtual ~IProxyAddressSource() = default;
  // The proxy's base address; empty when none is known. Free-threaded.
  virtual std::string getProxyAddress() = 0;
};

}  // namespace orvan::internal
