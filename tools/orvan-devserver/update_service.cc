#include "update_service.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

constexpr char kServedPrefix[] = "/update/";
constexpr char kControlPath[] = "/_dev/update";
constexpr size_t kMaxNameLength = 255;
// A development server: packages are read whole into memory.
constexpr std::streamoff kMaxFileBytes = 1LL << 30;

bool SafeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The first byte and the last byte (inclusive) of "bytes=N-" or "bytes=N-M";
// false for any other form.
bool ParseRange(const std::string& value, uint64_t* first, std::optional<uint64_t>* last) {
  constexpr char kUnit[] = "bytes=";
  if (value.rfind(kUnit, 0) != 0) return false;
  const std::string spec = value.substr(sizeof kUnit - 1);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.size() < 19 &&
           text.find_first_not_of("0123456789") == std::string::npos;
  };
  const std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if (!digits(from) || (!to.empty() && !digits(to))) return false;
  *first = std::stoull(from);
  if (!to.empty()) *last = std::stoull(to);
  return !last->has_value() || **last >= *first;
}

bool ReadSize(const nlohmann::json& json, const char* key, std::optional<size_t>* out, std::string* error) {
  const auto it = json.find(key);
  if (it == json.end()) return true;
  if (!it->is_number_unsigned()) {
    *error = std::string("\"") + key + "\" must be a whole number of bytes";
    return false;
  }
  *out = it->get<size_t>();
  return true;
}

bool ReadFlag(const nlohmann::json& json, const char* key, bool* out, std::string* error) {
  const auto it = json.find(key);
  if (it == json.end()) return true;
  if (!it->is_boolean()) {
    *error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  *out = it->get<bool>();
  return true;
}

}  // namespace

nlohmann::json UpdateFault::toJson() const {
  nlohmann::json json = {{"path", path}, {"count", count}, {"corrupt", corrupt}, {"extra_bytes", extraBytes},
                         {"ignore_range", ignoreRange}, {"refuse_range", refuseRange}};
  if (status != 0) json["status"] = status;
  if (stallAfter) {
    json["stall_after"] = *stallAfter;
    json["stall_ms"] = stallFor.count();
  }
  if (cutAfter) json["cut_after"] = *cutAfter;
  return json;
}

bool ParseUpdateFault(const nlohmann::json& json, UpdateFault* out, std::string* error) {
  if (!json.is_object()) {
    *error = "the body must be a JSON object";
    return false;
  }
  UpdateFault fault;
  if (const auto it = json.find("path"); it != json.end()) {
    if (!it->is_string() || it->get<std::string>().rfind(kServedPrefix, 0) != 0) {
      *error = "\"path\" must be a string starting with /update/";
      return false;
    }
    fault.path = it->get<std::string>();
  }
  if (const auto it = json.find("count"); it != json.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 1) {
      *error = "\"count\" must be a whole number of requests, at least 1";
      return false;
    }
    fault.count = it->get<int64_t>();
  }
  if (const auto it = json.find("status"); it != json.end()) {
    if (!it->is_number_integer() || it->get<int>() < 100 || it->get<int>() > 599) {
      *error = "\"status\" must be an integer from 100 to 599";
      return false;
    }
    fault.status = it->get<int>();
  }
  std::optional<size_t> extra, stallMs;
  if (!ReadSize(json, "stall_after", &fault.stallAfter, error) || !ReadSize(json, "stall_ms", &stallMs, error) ||
      !ReadSize(json, "cut_after", &fault.cutAfter, error) || !ReadSize(json, "extra_bytes", &extra, error) ||
      !ReadFlag(json, "corrupt", &fault.corrupt, error) || !ReadFlag(json, "ignore_range", &fault.ignoreRange, error) ||
      !ReadFlag(json, "refuse_range", &fault.refuseRange, error)) {
    return false;
  }
  if (fault.stallAfter && fault.cutAfter) {
    *error = "\"stall_after\" and \"cut_after\" exclude each other";
    return false;
  }
  if (stallMs) fault.stallFor = std::chrono::milliseconds(std::min<size_t>(*stallMs, 3600000));
  fault.extraBytes = extra.value_or(0);
  *out = std::move(fault);
  return true;
}

UpdateService::UpdateService(std::string folder) : folder_(std::move(folder)) {}

bool UpdateService::serves(const std::string& path) const { return path.rfind(kServedPrefix, 0) == 0; }

HttpResponse UpdateService::serve(const HttpRequest& request) {
  if (request.method != "GET") {
    HttpResponse refused = HttpResponse::Error(405, "use GET");
    refused.headers.emplace_back("Allow", "GET");
    return refused;
  }
  const std::string name = request.path.substr(sizeof kServedPrefix - 1);
  if (folder_.empty()) return HttpResponse::Error(404, "no --update-dir given");
  if (!SafeName(name)) return HttpResponse::Error(404, "no such file");

  UpdateFault fault;
  for (UpdateFault& rule : faults_) {
    if (rule.count == 0 || (!rule.path.empty() && rule.path != request.path)) continue;
    if (rule.count > 0) --rule.count;
    fault = rule;
    break;
  }
  if (fault.status != 0) return HttpResponse::Error(fault.status, "answered by a /_dev/update rule");

  std::ifstream file(folder_ + "/" + name, std::ios::binary | std::ios::ate);
  if (!file.is_open()) return HttpResponse::Error(404, "no such file");
  const std::streamoff size = file.tellg();
  if (size < 0 || size > kMaxFileBytes) return HttpResponse::Error(500, "file unreadable or too large");
  std::string content(static_cast<size_t>(size), '\0');
  file.seekg(0);
  if (!file.read(content.data(), size)) return HttpResponse::Error(500, "file unreadable");
  if (fault.corrupt && !content.empty()) content[content.size() / 2] ^= 0x5a;
  content.append(fault.extraBytes, 'x');

  HttpResponse response = HttpResponse::Text(200, "", "application/octet-stream");
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) response.contentType = "application/json";
  response.headers.emplace_back("Accept-Ranges", "bytes");
  const std::string range = request.header("Range");
  uint64_t first = 0;
  std::optional<uint64_t> last;
  if (!range.empty() && !fault.ignoreRange && ParseRange(range, &first, &last)) {
    const uint64_t total = content.size();
    if (fault.refuseRange || first >= total) {
      HttpResponse refused = HttpResponse::Error(416, "range not satisfiable");
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
      return refused;
    }
    const uint64_t end = std::min<uint64_t>(last.value_or(total - 1), total - 1);
    response.status = 206;
    response.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" + std::to_string(total));
    content = content.substr(first, end - first + 1);
  }
  response.body = std::move(content);
  if (fault.stallAfter) {
    response.cutAfter = fault.stallAfter;
    response.holdAfterCut = fault.stallFor;
  } else if (fault.cutAfter) {
    response.cutAfter = fault.cutAfter;
  }
  return response;
}

void UpdateService::addRoutes(HttpRouter& router) {
  router.add("GET", kControlPath, [this](const HttpRequest&) {
    nlohmann::json rules = nlohmann::json::array();
    for (const UpdateFault& fault : faults_) rules.push_back(fault.toJson());
    return HttpResponse::Json(200, {{"folder", folder_}, {"rules", std::move(rules)}});
  });
  router.add("POST", kControlPath, [this](const HttpRequest& request) {
    const nlohmann::json json = wire::ParseJsonBounded(request.body);
    if (json.is_discarded()) return HttpResponse::BadJsonBody();
    UpdateFault fault;
    std::string error;
    if (!ParseUpdateFault(json, &fault, &error)) return HttpResponse::Error(400, error);
    faults_.push_back(fault);
    return HttpResponse::Json(200, fault.toJson());
  });
  router.add("DELETE", kControlPath, [this](const HttpRequest&) {
    faults_.clear();
    return HttpResponse::Json(200, {{"ok", true}});
  });
}

}  // namespace orvan::internal
