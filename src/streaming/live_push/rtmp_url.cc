#include "streaming/live_push/rtmp_url.h"

#include <cctype>
#include <vector>

#include "wire/base64.h"
#include "wire/percent_encoding.h"

namespace orvan::internal {
namespace {

bool HostIsSafe(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    for (size_t i = 1; i + 1 < host.size(); ++i) {
      char c = host[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string Hidden(size_t length) { return "***(" + std::to_string(length) + ")"; }

// Forgiving base64: both alphabets, '=' and whitespace skipped.
bool DecodeForgiving(const std::string& text, std::string* out) {
  std::string cleaned;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    cleaned.push_back(c);
  }
  return wire::Base64Decode(cleaned, out, wire::Base64Form::kAnyAlphabetPaddingOptional) && !out->empty();
}

std::vector<std::string> SplitPipes(const std::string& text) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == '|') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

}  // namespace

RtmpPushUrl BuildRtmpPushUrl(const RtmpUrlParts& parts) {
  RtmpPushUrl out;
  if (!HostIsSafe(parts.host)) return out;
  std::string url = "rtmp://" + parts.host;
  if (parts.port >= 1) url += ":" + std::to_string(parts.port);
  if (!parts.app.empty()) url += "/" + wire::PercentEncode(parts.app);
  if (!parts.stream.empty()) url += "/" + wire::PercentEncode(parts.stream);
  std::vector<std::pair<const char*, const std::string*>> query;
  if (parts.family == MediaServerFamily::kNginx) {
    query = {{"t", &parts.t}, {"token", &parts.token}};
  } else {
    query = {{"vhost", &parts.vhost}, {"token", &parts.token}};
  }
  std::string text;
  for (const auto& [key, value] : query) {
    if (value->empty()) continue;
    text += (text.empty() ? "" : "&") + std::string(key) + "=" + wire::PercentEncode(*value);
  }
  if (!text.empty()) url += "?" + text;
  out.url = url;
  if (parts.family == MediaServerFamily::kNginx && !parts.vhost.empty() && !parts.app.empty() &&
      HostIsSafe(parts.vhost)) {
    out.tcUrl = "rtmp://" + parts.vhost + "/" + wire::PercentEncode(parts.app);
  }
  return out;
}

bool ExtractNginxAuth(const std::string& token, std::string* t, std::string* signature) {
  std::string decoded;
  if (!DecodeForgiving(token, &decoded)) return false;
  std::vector<std::string> fields = SplitPipes(decoded);
  if (fields.size() != 5 || fields[3].empty() || fields[4].size() != 32) return false;
  for (char c : fields[4]) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  *t = fields[3];
  *signature = fields[4];
  return true;
}

std::string RedactStreamUrl(const std::string& url) {
  size_t scheme = url.find("://");
  size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t queryStart = url.find_first_of("?#", authorityStart);
  std::string beforeQuery = url.substr(0, queryStart);
  size_t pathStart = beforeQuery.find('/', authorityStart);
  std::string authority = beforeQuery.substr(authorityStart, pathStart == std::string::npos ? std::string::npos
                                                                                             : pathStart - authorityStart);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = Hidden(at) + "@" + authority.substr(at + 1);
  std::string out = url.substr(0, authorityStart) + authority;
  if (pathStart != std::string::npos) {
    std::string path = beforeQuery.substr(pathStart);
    // FFmpeg's RTMP client reads a lone segment as the stream name (with an
    // empty application), and with more segments the stream name is somewhere
    // after the first: so all but an application that has a segment after it
    // is hidden.
    const size_t second = path.find('/', 1);
    if (second == std::string::npos) {
      if (path.size() > 1) path = "/" + Hidden(path.size() - 1);
    } else if (second + 1 < path.size()) {
      path = path.substr(0, second + 1) + Hidden(path.size() - second - 1);
    }
    out += path;
  }
  if (queryStart != std::string::npos) {
    out += '?';
    std::string query = url.substr(queryStart + 1);
    size_t start = 0;
    bool first = true;
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t eq = pair.find('=');
      if (!first) out += '&';
      first = false;
      out += eq == std::string::npos ? Hidden(pair.size()) : pair.substr(0, eq + 1) + Hidden(pair.size() - eq - 1);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return out;
}

}  // namespace orvan::internal
