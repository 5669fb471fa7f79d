#include "qoe/qoe_batch_json.h"

#include "wire/qoe_record_id.h"
#include "wire/utf8_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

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
  // The id is hashed over the texts as the document carries them (bad bytes
  // as U+FFFD), which is what the ingest service hashes again to check it.
  if (rawPeer) rawPeer = qoeWellFormedUtf8(*rawPeer);
  const std::optional<std::string> peer = qoeIdentityPeerUserId(rawPeer);
  if (std::optional<std::string> id = computeRecordId(channel, appPackage, qoeWellFormedUtf8(record.sessionId), peer,
                                                      record.seq, toWireName(record.type))) {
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

// Reads a reply as JSON and keeps, for each key it is asked about, the value
// of its first appearance as a member name at any depth: the text of a string
// (escapes decoded, \u pairs included) or the written form of a number or
// boolean; none for null, an object or an array. A name that only appears as
// a string value is no member. A reply that is not JSON (bad escapes, lone
// surrogates, bytes that are not UTF-8, trailing text) gives nothing at all.
class ReplyScanner final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ReplyScanner(std::vector<std::string> wanted) : wanted_(std::move(wanted)) {}

  std::optional<std::string> value(const std::string& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? std::nullopt : found->second;
  }

  bool key(string_t& name) override {
    pending_.reset();
    if (values_.count(name) == 0 && std::find(wanted_.begin(), wanted_.end(), name) != wanted_.end()) pending_ = name;
    return true;
  }
  bool null() override { return take(std::nullopt); }
  bool boolean(bool v) override { return take(std::string(v ? "true" : "false")); }
  bool number_integer(number_integer_t v) override { return take(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return take(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override { return take(text); }
  bool string(string_t& v) override { return take(v); }
  bool binary(binary_t&) override { return take(std::nullopt); }
  bool start_object(std::size_t) override { return take(std::nullopt); }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return take(std::nullopt); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool take(std::optional<std::string> v) {
    if (pending_) values_.emplace(*pending_, std::move(v));
    pending_.reset();
    return true;
  }

  std::vector<std::string> wanted_;
  std::optional<std::string> pending_;
  std::map<std::string, std::optional<std::string>> values_;
};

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

std::string qoeWellFormedUtf8(const std::string& text) { return wire::ReplaceInvalidUtf8(text); }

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
  // One form of the package for the header and every record id.
  const std::string appPackage = qoeWellFormedUtf8(batch.appPackage);
  std::string out = "{";
  appendMember(out, true, "schemaVersion", static_cast<int64_t>(batch.schemaVersion));
  appendMember(out, false, "batchId", batch.batchId);
  appendMember(out, false, "platform", batch.platform);
  appendMember(out, false, "appPackage", appPackage);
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
    appendRecord(out, record, channel, appPackage);
  }
  out += "]}";
  return out;
}

QoeUploadResponse QoeJsonResponseParser::parse(const std::string& body) const {
  QoeUploadResponse response;
  if (body.empty()) return response;
  ReplyScanner scanner({"sampleMode", "code", "message", "accepted", "serverTime", "sampleIntervalMs"});
  if (!nlohmann::json::sax_parse(body, &scanner, nlohmann::json::input_format_t::json, true)) return response;
  if (std::optional<std::string> mode = scanner.value("sampleMode")) {
    if (*mode == "FULL") response.sampleMode = QoeSampleMode::kFull;
    if (*mode == "SUMMARY_ONLY") response.sampleMode = QoeSampleMode::kSummaryOnly;
  }
  response.code = toInteger<int32_t>(scanner.value("code"));
  response.message = scanner.value("message");
  response.accepted = toInteger<int32_t>(scanner.value("accepted"));
  response.serverTime = toInteger<int64_t>(scanner.value("serverTime"));
  response.sampleIntervalMs = toInteger<int64_t>(scanner.value("sampleIntervalMs"));
  return response;
}

}  // namespace orvan::qoe
