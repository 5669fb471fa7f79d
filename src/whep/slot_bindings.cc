#include "whep/slot_bindings.h"

#include <vector>

namespace orvan::internal {
namespace {

constexpr char kTokenKey[] = "token";

std::vector<std::string> SplitPairs(const std::string& args) {
  std::vector<std::string> pairs;
  size_t start = 0;
  while (start <= args.size()) {
    const size_t end = args.find('&', start);
    const std::string pair = args.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!pair.empty()) pairs.push_back(pair);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pairs;
}

std::string KeyOf(const std::string& pair) { return pair.substr(0, pair.find('=')); }

std::string JoinPairs(const std::vector<std::string>& pairs) {
  std::string joined;
  for (const std::string& pair : pairs) {
    if (!joined.empty()) joined += '&';
    joined += pair;
  }
  return joined;
}

}  // namespace

std::string SetQueryMarker(const std::string& args, const std::string& key, const std::string& value, bool present) {
  std::vector<std::string> kept;
  for (const std::string& pair : SplitPairs(args)) {
    if (KeyOf(pair) != key) kept.push_back(pair);
  }
  if (present) kept.push_back(key + "=" + value);
  return JoinPairs(kept);
}

bool HasQueryMarker(const std::string& args, const std::string& key, const std::string& value) {
  for (const std::string& pair : SplitPairs(args)) {
    if (pair == key + "=" + value) return true;
  }
  return false;
}

std::string AppendQuery(const std::string& base, const std::string& query) {
  if (query.empty()) return base;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string EncodeQueryValue(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

std::string BindQuery(int slot, const std::string& stream, const std::string& args) {
  std::string query = "slot=" + std::to_string(slot);
  if (!stream.empty()) query += "&stream=" + EncodeQueryValue(stream);
  // The arguments are the caller's own query text (a play URL's query and
  // the markers); only whole pairs go out, so nothing can end the query early.
  for (const std::string& pair : SplitPairs(args)) {
    if (pair.find_first_of("#? \r\n") != std::string::npos) continue;
    const std::string key = KeyOf(pair);
    if (key == "slot" || key == "stream") continue;
    query += "&" + pair;
  }
  return query;
}

std::string AudioQuery(int slot, bool active) {
  return "slot=" + std::to_string(slot) + "&audio=" + (active ? "1" : "0");
}

std::string VideoQuery(int slot, bool active, int partner) {
  std::string query = "slot=" + std::to_string(slot) + "&active=" + (active ? "1" : "0");
  if (partner >= 0) query += "&partner=" + std::to_string(partner);
  return query;
}

std::string WithPlayedToken(const std::string& query, const std::string& played) {
  for (const std::string& pair : SplitPairs(query)) {
    if (KeyOf(pair) == kTokenKey) return query;
  }
  for (const std::string& pair : SplitPairs(played)) {
    if (KeyOf(pair) != kTokenKey || pair.find_first_of("#? \r\n") != std::string::npos) continue;
    return query.empty() ? pair : query + "&" + pair;
  }
  return query;
}

bool SplitSessionUrl(const std::string& url, std::string& base, std::string& stream, std::string& query) {
  const size_t mark = url.find('?');
  query = mark == std::string::npos ? "" : url.substr(mark + 1);
  base = url.substr(0, mark);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // In an absolute URL the stream is a path element, never the host.
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos && (scheme + 3 > base.size() || base.find('/', scheme + 3) == std::string::npos)) {
    stream.clear();
    return false;
  }
  const size_t slash = base.rfind('/');
  stream = slash == std::string::npos ? base : base.substr(slash + 1);
  return !stream.empty();
}

WhepBindFailure BindFailureForStatus(int status) {
  if (status == 200 || status == 202) return WhepBindFailure::kNone;
  if (status == 0) return WhepBindFailure::kTransport;
  if (status == 405) return WhepBindFailure::kNoSlotApi;
  if (status == 409) return WhepBindFailure::kNoRenegotiation;
  return WhepBindFailure::kRefused;
}

}  // namespace orvan::internal
