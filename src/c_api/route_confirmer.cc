#include "c_api/route_confirmer.h"

#include <mutex>

#include "internal/sdk_identity.h"
#include "tarvik/tarvik_manager.h"

namespace orvan::capi {
namespace {

class TarvikRouteConfirmer : public streaming::IRouteConfirmer {
 public:
  bool proxyInitialized() override { return internal::TarvikManager::getInstance().isInitialized(); }
  std::string proxyAddress() override { return internal::TarvikManager::getInstance().getProxyAddress(); }
  void requestRoute(const std::string& proxyAddress, const streaming::ParsedUrl& parsed,
                    const streaming::ExternalRtmpRouteResolver::RouteCallback& done) override {
    const streaming::SdkIdentity& id = streaming::sdkIdentity();
    streaming::ExternalRtmpRouteResolver::RequestRouteBlocking(proxyAddress, parsed, id.channel, id.installId,
                                                               id.appPackage, id.platform, id.sdkVersion, done);
  }
};

}  // namespace

std::shared_ptr<streaming::IRouteConfirmer> CreateTarvikRouteConfirmer() {
  return std::make_shared<TarvikRouteConfirmer>();
}

void InstallTarvikRouteConfirmer() {
  static std::once_flag once;
  std::call_once(once, [] { streaming::InstallRouteConfirmer(CreateTarvikRouteConfirmer()); });
}

}  // namespace orvan::capi
