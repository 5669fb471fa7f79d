// Where the SDK's diagnostics land: crash reports (PUT /sdk/crash-report?name=N),
// log archives (PUT /sdk/log-upload?name=N) and log-upload result reports
// (PUT /sdk/log-upload-report). The control interface lists what arrived
// and switches failures on: POST /_dev/uploads {"status", "count"?} answers
// the next `count` uploads (all when absent) with that status instead, and
// "delay_ms" holds every upload's answer back that long (a stalled server);
// "location" goes with a 3xx failure as its Location (a redirect), and
// "read_bytes_per_second" reads every upload's body at that pace (a slow link).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http_router.h"

namespace orvan::internal {

// Thread contract: used on the server's thread only.
class UploadService {
 public:
  void addRoutes(HttpRouter& router);
  // The pace the body of an upload is read at; 0 for anything else, or while
  // the slow-link switch is off.
  size_t bodyPace(const HttpRequest& request) const;

 private:
  struct Upload {
    std::string kind;
    std::string name;
    std::string body;
  };

  HttpResponse receive(const std::string& kind, const HttpRequest& request, bool named);
  nlohmann::json listing() const;
  // What changes the listing: an upload kept or refused, the switch set or
  // cleared.
  void changed() { listingAnswer_.reset(); }

  std::deque<Upload> uploads_;
  size_t bytes_ = 0;
  int failStatus_ = 0;
  // Failures left; negative: every upload fails while failStatus_ is set.
  int64_t failuresLeft_ = -1;
  // Every upload's answer is held back this long (a stalled server).
  std::chrono::milliseconds delay_{0};
  // The Location of the failure answers; none when empty.
  std::string location_;
  // Bytes a second of every upload's body; 0: as fast as they come.
  size_t readBytesPerSecond_ = 0;
  // The listing (up to 64 MiB of uploads in base64), built once per change
  // and shared by every answer that carries it, however many clients ask.
  std::shared_ptr<const std::string> listingAnswer_;
};

}  // namespace orvan::internal
