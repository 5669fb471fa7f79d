#include "rtc/tcp_fallback_ice.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "api/make_ref_counted.h"
#include "p2p/base/basic_ice_controller.h"
#include "p2p/base/connection.h"
#include "p2p/base/default_ice_transport_factory.h"
#include "rtc_base/net_helper.h"
#include "p2p/base/p2p_transport_channel.h"

namespace orvan::internal {
namespace {

bool IsTcpPair(const cricket::Connection& connection) {
  const std::string& protocol = connection.local_candidate().protocol();
  return protocol == cricket::TCP_PROTOCOL_NAME || protocol == cricket::SSLTCP_PROTOCOL_NAME;
}

// libwebrtc's controller, but for the pruning of TCP pairs.
class TcpFallbackIceController : public cricket::BasicIceController {
 public:
  using cricket::BasicIceController::BasicIceController;

  std::vector<const cricket::Connection*> PruneConnections() override {
    std::vector<const cricket::Connection*> pruned = cricket::BasicIceController::PruneConnections();
    pruned.erase(std::remove_if(pruned.begin(), pruned.end(),
                                [](const cricket::Connection* connection) { return IsTcpPair(*connection); }),
                 pruned.end());
    return pruned;
  }
};

class TcpFallbackIceControllerFactory : public cricket::IceControllerFactoryInterface {
 public:
  std::unique_ptr<cricket::IceControllerInterface> Create(const cricket::IceControllerFactoryArgs& args) override {
    return std::make_unique<TcpFallbackIceController>(args);
  }
};

class TcpFallbackIceTransportFactory : public webrtc::IceTransportFactory {
 public:
  rtc::scoped_refptr<webrtc::IceTransportInterface> CreateIceTransport(const std::string& transportName,
                                                                       int component,
                                                                       webrtc::IceTransportInit init) override {
    // The channel makes its controller while it is created, so the factory
    // need not outlive this call.
    TcpFallbackIceControllerFactory controllers;
    init.set_ice_controller_factory(&controllers);
    return rtc::make_ref_counted<webrtc::DefaultIceTransport>(
        cricket::P2PTransportChannel::Create(transportName, component, std::move(init)));
  }
};

}  // namespace

std::unique_ptr<webrtc::IceTransportFactory> CreateTcpFallbackIceTransportFactory() {
  return std::make_unique<TcpFallbackIceTransportFactory>();
}

}  // namespace orvan::internal
