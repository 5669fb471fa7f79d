#include "upload_service.h"

#include "wire/base64.h"
#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

constexpr char kControlPath[] = "/_dev/uploads";
// Older uploads are forgotten beyond this, so a long run cannot exhaust memory.
constexpr size_t kMaxKeptBytes = 64 * 1024 * 1024;
// The longest a test may hold an upload's answer back.
constexpr int64_t kMaxDelayMs = 10 * 60 * 1000;
constexpr char kUploadPathPrefix[] = "/sdk/";
// The longest a Location may be.
constexpr size_t kMaxLocationBytes = 2048;

bool SafeName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

HttpResponse UploadService::receive(const std::string& kind, const HttpRequest& request, bool named) {
  std::string name;
  if (named) {
    name = request.queryParam("name").value_or("");
    if (!SafeName(name)) return HttpResponse::Error(400, "the name parameter must be 1-255 of [A-Za-z0-9._-]");
  }
  if (failStatus_ != 0 && failuresLeft_ != 0) {
    if (failuresLeft_ > 0) {
      --failuresLeft_;
      changed();
    }
    HttpResponse refusal = HttpResponse::Error(failStatus_, "upload refused by the failure switch");
    refusal.delay = delay_;
    if (!location_.empty() && failStatus_ >= 300 && failStatus_ <= 399) {
      refusal.headers.emplace_back("Location", location_);
    }
    return refusal;
  }
  changed();
  bytes_ += request.body.size();
  uploads_.push_back(Upload{kind, name, request.body});
  while (bytes_ > kMaxKeptBytes && uploads_.size() > 1) {
    bytes_ -= uploads_.front().body.size();
    uploads_.pop_front();
  }
  HttpResponse accepted = HttpResponse::Json(201, {{"ok", true}});
  accepted.delay = delay_;
  return accepted;
}

nlohmann::json UploadService::listing() const {
  nlohmann::json list = nlohmann::json::array();
  for (const Upload& upload : uploads_) {
    list.push_back({{"kind", upload.kind},
                    {"name", upload.name},
                    {"bytes", upload.body.size()},
                    {"body_base64", wire::Base64Encode(upload.body)}});
  }
  return {{"uploads", std::move(list)}, {"fail_status", failStatus_}, {"failures_left", failuresLeft_},
          {"delay_ms", delay_.count()}, {"location", location_}, {"read_bytes_per_second", readBytesPerSecond_}};
}

size_t UploadService::bodyPace(const HttpRequest& request) const {
  return request.method == "PUT" && request.path.rfind(kUploadPathPrefix, 0) == 0 ? readBytesPerSecond_ : 0;
}

void UploadService::addRoutes(HttpRouter& router) {
  router.add("PUT", "/sdk/crash-report", [this](const HttpRequest& r) { return receive("crash", r, true); });
  router.add("PUT", "/sdk/log-upload", [this](const HttpRequest& r) { return receive("logs", r, true); });
  router.add("PUT", "/sdk/log-upload-report", [this](const HttpRequest& r) { return receive("report", r, false); });
  router.add("GET", kControlPath,
             [this](const HttpRequest&) { return HttpResponse::SharedJson(listingAnswer_, [this] { return listing(); }); });
  router.add("POST", kControlPath, [this](const HttpRequest& request) {
    const nlohmann::json json = wire::ParseJsonBounded(request.body);
    if (json.is_discarded()) return HttpResponse::BadJsonBody();
    const auto status = json.is_object() ? json.find("status") : json.end();
    if (status == json.end() || !status->is_number_integer() || status->get<int64_t>() < 0 ||
        status->get<int64_t>() > 599 || (status->get<int64_t>() > 0 && status->get<int64_t>() < 100)) {
      return HttpResponse::Error(400, "\"status\" must be 0 (no failures) or an integer from 100 to 599");
    }
    int64_t count = -1;
    if (const auto it = json.find("count"); it != json.end()) {
      if (!it->is_number_integer() || it->get<int64_t>() < 0) {
        return HttpResponse::Error(400, "\"count\" must be a non-negative integer");
      }
      count = it->get<int64_t>();
    }
    int64_t delayMs = 0;
    if (const auto it = json.find("delay_ms"); it != json.end()) {
      if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > kMaxDelayMs) {
        return HttpResponse::Error(400, "\"delay_ms\" must be an integer from 0 to " + std::to_string(kMaxDelayMs));
      }
      delayMs = it->get<int64_t>();
    }
    std::string location;
    if (const auto it = json.find("location"); it != json.end()) {
      if (!it->is_string() || it->get<std::string>().size() > kMaxLocationBytes ||
          it->get<std::string>().find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return HttpResponse::Error(400, "\"location\" must be text of at most " + std::to_string(kMaxLocationBytes) +
                                            " bytes on one line");
      }
      location = it->get<std::string>();
    }
    int64_t pace = 0;
    if (const auto it = json.find("read_bytes_per_second"); it != json.end()) {
      if (!it->is_number_integer() || it->get<int64_t>() < 0) {
        return HttpResponse::Error(400, "\"read_bytes_per_second\" must be a non-negative integer");
      }
      pace = it->get<int64_t>();
    }
    changed();
    failStatus_ = status->get<int>();
    failuresLeft_ = count;
    delay_ = std::chrono::milliseconds(delayMs);
    location_ = std::move(location);
    readBytesPerSecond_ = static_cast<size_t>(pace);
    return HttpResponse::Json(200, {{"fail_status", failStatus_}, {"failures_left", failuresLeft_}, {"delay_ms", delayMs},
                                    {"location", location_}, {"read_bytes_per_second", readBytesPerSecond_}});
  });
  router.add("DELETE", kControlPath, [this](const HttpRequest&) {
    changed();
    uploads_.clear();
    bytes_ = 0;
    failStatus_ = 0;
    failuresLeft_ = -1;
    delay_ = std::chrono::milliseconds(0);
    location_.clear();
    readBytesPerSecond_ = 0;
    return HttpResponse::Json(200, {{"ok", true}});
  });
}

}  // namespace orvan::internal
