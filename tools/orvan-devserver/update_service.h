// The update server: GET /update/NAME serves the files of --update-dir
// (manifests, their ".sig" files, packages), read at each request, with
// "Range: bytes=N-" / "bytes=N-M" answered 206 (416 past the end).
// POST /_dev/update adds a fault rule for the clients under test (a stall or a
// cut after some bytes, a corrupted or longer body, a range ignored or
// refused, another status), GET lists the rules, DELETE removes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_router.h"

namespace orvan::internal {

// One fault rule; requests take the first rule that matches and has uses left.
struct UpdateFault {
  // Only requests for this path ("/update/NAME"); every file when empty.
  std::string path;
  // Requests left; negative: every one.
  int64_t count = -1;
  // Answer this status (with an error body) instead of the file.
  int status = 0;
  // Body bytes sent before the connection goes silent (stall) or closes (cut).
  std::optional<size_t> stallAfter;
  std::chrono::milliseconds stallFor{60000};
  std::optional<size_t> cutAfter;
  // Flip one byte of the body (a wrong hash), or append bytes (a wrong size).
  bool corrupt = false;
  size_t extraBytes = 0;
  // Answer a range request with the whole file (200), or with 416.
  bool ignoreRange = false;
  bool refuseRange = false;

  nlohmann::json toJson() const;
};

bool ParseUpdateFault(const nlohmann::json& json, UpdateFault* out, std::string* error);

// Thread contract: used on the server's thread only.
class UpdateService {
 public:
  // `folder`: the files served; empty: /update/ answers 404.
  explicit UpdateService(std::string folder);

  void addRoutes(HttpRouter& router);
  bool serves(const std::string& path) const;
  HttpResponse serve(const HttpRequest& request);

 private:
  std::string folder_;
  std::vector<UpdateFault> faults_;
};

}  // namespace orvan::internal
