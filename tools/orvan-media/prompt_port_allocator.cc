#include "prompt_port_allocator.h"

#include "p2p/client/basic_port_allocator.h"

namespace orvan::media {
namespace {

class PromptPortAllocator : public cricket::BasicPortAllocator {
 public:
  using cricket::BasicPortAllocator::BasicPortAllocator;

 protected:
  // The peer connection sets its step delay once it has initialized the
  // allocator, before it asks for any session; this puts ours back.
  cricket::PortAllocatorSession* CreateSessionInternal(absl::string_view contentName, int component,
                                                       absl::string_view iceUfrag, absl::string_view icePwd) override {
    set_step_delay(0);
    return cricket::BasicPortAllocator::CreateSessionInternal(contentName, component, iceUfrag, icePwd);
  }
};

}  // namespace

std::unique_ptr<cricket::PortAllocator> CreatePromptPortAllocator(const internal::RtcStack& stack) {
  return std::make_unique<PromptPortAllocator>(stack.networkManager(), stack.packetSocketFactory(),
                                               /*customizer=*/nullptr, /*relay_port_factory=*/nullptr,
                                               stack.fieldTrials());
}

}  // namespace orvan::media
