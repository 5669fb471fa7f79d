// The nginx on_publish hook: POST /live/rtmp/on-publish answers 200 when the
// publish carries t and token signing its stream name under the server's
// signing key and t has not passed, 403 otherwise. nginx-rtmp posts a form
// (name, app, ... and the publish URL's own query); t and token are read
// from the form, then from the request's query. Without a key every publish
// is refused: the key is a server setting, never a default.
#pragma once

#include <string>

#include "http_router.h"

namespace orvan::internal {

// Thread contract: used on the server's thread only.
class PublishAuthService {
 public:
  explicit PublishAuthService(std::string signingKey);

  void addRoutes(HttpRouter& router);
  HttpResponse check(const HttpRequest& request) const;

 private:
  std::string key_;
};

// Reads the signing key from `path` (first line, surrounding whitespace
// dropped); false with `error` when the file is missing, empty or readable
// by others.
bool ReadSigningKeyFile(const std::string& path, std::string* key, std::string* error);

}  // namespace orvan::internal
