#include "peer_name.h"

#include "wire/terminal_text.h"

namespace orvan::internal {

bool IsValidPeerName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxPeerNameBytes && name.find(',') == std::string_view::npos &&
         wire::IsPrintableText(name);
}

}  // namespace orvan::internal
