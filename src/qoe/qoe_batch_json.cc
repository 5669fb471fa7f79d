#include "qoe/qoe_batch_json.h"

#include "wire/qoe_record_id.h"
#include "wire/utf8_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace orvan::qoe {
namespace {

constexpr char kDefaultChannel[] = "orvanstaging";

std::mutex& channelMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::string& channelStorage() {
  static std::string* channel = new std::string(kDefaultChannel);
  return *channel;
}

// Appends `"key":value` (with a leading comma unless first); false and
// nothing written when the value cannot be written.
bool appendMember(std::string& out, bool first, const std::string& key, const QoeValue& value) {
  std::string text;
  if (const auto* b = std::get_if<bool>(&value)) {
    text = *b ? "true" : "false";
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    text = std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    std::optional<std::string> written = qoeJsonDouble(*d);
    if (!written) return false;
    text = std::move(*written);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    text = qoeJsonString(*s);
  } else {
    return false;
  }
  if (!first) out.push_back(',');
  out += qoeJsonString(key);
  out.push_back(':');
  out += text;
  return true;
}

void appendRecord(std::string& out, const QoeQueuedRecord& queued, const std::string& channel,
                  const std::string& appPackage) {
  const QoeRecord& record = queued.record;
  QoeFields map = record.toFieldMap();
  std::optional<std::string> rawPeer;
  if (const QoeValue* peer = qoeFind(record.fields, "peerUserId")) {
    if (const auto* text = std::get_if<std::string>(peer)) rawPeer = *text;
  }
  const std::optional<std::string> peer = qoeIdentityPeerUserId(rawPeer);
  if (std::optional<std::string> id = computeRecordId(channel, appPackage, record.sessionId, peer, record.seq,
                                                      toWireName(record.type))) {
    map.put("recordId", std::move(*id));
  }
  map.put("recordScope", peer ? "PEER" : "SESSION");
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map.entries()) {
    if (qoeIsNone(value)) continue;
    if (appendMember(out, first, key, value)) first = false;
  }
  out.push_back('}');
}

// The value of the first `"key"` in the body (anywhere), or none.
std::optional<std::string> findJsonValue(const std::string& body, const std::string& key) {
  const std::string needle = "\"" + key + "\"";
  size_t at = body.find(needle);
  if (at == std::string::npos) return std::nullopt;
  at = body.find(':', at + needle.size());
  if (at == std::string::npos) return std::nullopt;
  ++at;
  auto isSpace = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (at < body.size() && isSpace(body[at])) ++at;
  if (at >= body.size()) return std::nullopt;
  if (body[at] == '"') {
    std::string text;
    for (size_t i = at + 1; i < body.size(); ++i) {
      const char c = body[i];
      if (c == '"') return text;
      if (c != '\\') {
        text.push_back(c);
        continue;
      }
      if (++i >= body.size()) return std::nullopt;
      switch (body[i]) {
        case '"': text.push_back('"'); break;
        case '/': text.push_back('/'); break;
        case '\\': text.push_back('\\'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': {
          if (i + 4 >= body.size()) return std::nullopt;
          for (size_t k = 1; k <= 4; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(body[i + k]))) return std::nullopt;
          }
          text.push_back(static_cast<char>(std::strtol(body.substr(i + 3, 2).c_str(), nullptr, 16)));
          i += 4;
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
  size_t end = at;
  while (end < body.size() && body[end] != ',' && body[end] != '}') ++end;
  size_t b = at;
  size_t e = end;
  while (b < e && isSpace(body[b])) ++b;
  while (e > b && isSpace(body[e - 1])) --e;
  std::string text = body.substr(b, e - b);
  if (text.empty() || text == "null") return std::nullopt;
  return text;
}

template <typename T>
std::optional<T> toInteger(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text->c_str(), &end, 10);
  if (end == text->c_str() || errno == ERANGE) return std::nullopt;
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

std::string qoeSdkChannel() {
  std::lock_guard<std::mutex> lock(channelMutex());
  return channelStorage();
}

void setQoeSdkChannel(const std::string& channel) {
  std::lock_guard<std::mutex> lock(channelMutex());
  channelStorage() = channel;
}

// Bytes that belong to no well-formed UTF-8 sequence (a text cut by its
// sender, a name in another encoding) are written as U+FFFD: a strict ingest
// refuses a document that is not UTF-8, and with it every record of the
// batch.
std::string qoeJsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) >= 0x80) {
      uint32_t codePoint = 0;
      const size_t length = wire::Utf8SequenceLength(text, at, &codePoint);
      if (length == 0) {
        out += "�";
      } else {
        out.append(text, at, length);
        at += length - 1;
      }
      continue;
    }
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> qoeJsonDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  std::string text(buffer);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text.empty() || text == "-0") return "0";
  return text;
}

std::optional<std::string> computeRecordId(const std::string& channel, const std::string& appPackage,
                                           const std::string& sessionId,
                                           const std::optional<std::string>& peerUserId, uint64_t seq,
                                           const std::string& recordType) {
  return wire::QoeRecordId(channel, appPackage, sessionId, peerUserId, seq, recordType);
}

std::optional<std::string> qoeIdentityPeerUserId(const std::optional<std::string>& peerUserId) {
  return wire::QoeIdentityPeerId(peerUserId);
}

std::string QoeJsonPayloadEncoder::encode(const QoeBatch& batch) const {
  const std::string channel = qoeSdkChannel();
  std::string out = "{";
  appendMember(out, true, "schemaVersion", static_cast<int64_t>(batch.schemaVersion));
  appendMember(out, false, "batchId", batch.batchId);
  appendMember(out, false, "platform", batch.platform);
  appendMember(out, false, "appPackage", batch.appPackage);
  appendMember(out, false, "appName", batch.appName);
  appendMember(out, false, "appVersion", batch.appVersion);
  appendMember(out, false, "sdkVersion", batch.sdkVersion);
  appendMember(out, false, "installId", batch.installId);
  appendMember(out, false, "sentTs", batch.sentTs);
  out += ",\"events\":[";
  bool first = true;
  for (const QoeQueuedRecord& record : batch.records) {
    if (!first) out.push_back(',');
    first = false;
    appendRecord(out, record, channel, batch.appPackage);
  }
  out += "]}";
  return out;
}

QoeUploadResponse QoeJsonResponseParser::parse(const std::string& body) const {
  QoeUploadResponse response;
  if (body.empty()) return response;
  if (std::optional<std::string> mode = findJsonValue(body, "sampleMode")) {
    if (*mode == "FULL") response.sampleMode = QoeSampleMode::kFull;
    if (*mode == "SUMMARY_ONLY") response.sampleMode = QoeSampleMode::kSummaryOnly;
  }
  response.code = toInteger<int32_t>(findJsonValue(body, "code"));
  response.message = findJsonValue(body, "message");
  response.accepted = toInteger<int32_t>(findJsonValue(body, "accepted"));
  response.serverTime = toInteger<int64_t>(findJsonValue(body, "serverTime"));
  response.sampleIntervalMs = toInteger<int64_t>(findJsonValue(body, "sampleIntervalMs"));
  return response;
}

}  // namespace orvan::qoe
