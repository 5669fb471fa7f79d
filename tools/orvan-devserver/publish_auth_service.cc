#include "publish_auth_service.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "tool_log.h"
#include "wire/nginx_publish_token.h"

namespace orvan::internal {
namespace {

constexpr char kHookPath[] = "/live/rtmp/on-publish";

std::string Field(const HttpFields& fields, const char* name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

PublishAuthService::PublishAuthService(std::string signingKey) : key_(std::move(signingKey)) {}

void PublishAuthService::addRoutes(HttpRouter& router) {
  router.add("POST", kHookPath, [this](const HttpRequest& request) { return check(request); });
}

HttpResponse PublishAuthService::check(const HttpRequest& request) const {
  const HttpFields form = ParseQuery(request.body);
  const HttpFields query = ParseQuery(request.query);
  std::string name = Field(form, "name");
  std::string t = Field(form, "t");
  std::string token = Field(form, "token");
  if (t.empty()) t = Field(query, "t");
  if (token.empty()) token = Field(query, "token");
  const bool valid = wire::NginxPublishTokenValid(name, t, token, key_, static_cast<int64_t>(std::time(nullptr)));
  // The stream name is a secret on many services: only its length is logged.
  WriteLogLine("orvan-devserver", std::string("publish hook: stream of ") + std::to_string(name.size()) +
                                      " chars, token " + (token.empty() ? "absent" : "present") + " -> " +
                                      (valid ? "accepted" : "refused"));
  if (!valid) return HttpResponse::Text(403, "publish refused\n");
  return HttpResponse::Text(200, "ok\n");
}

bool ReadSigningKeyFile(const std::string& path, std::string* key, std::string* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    *error = "cannot read " + path;
    return false;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = path + " is readable by others (chmod 600 it)";
    return false;
  }
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  size_t start = line.find_first_not_of(" \t\r\n");
  size_t end = line.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) {
    *error = path + " holds no key";
    return false;
  }
  *key = line.substr(start, end - start + 1);
  return true;
}

}  // namespace orvan::internal
