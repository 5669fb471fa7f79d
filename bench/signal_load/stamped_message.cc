#include "stamped_message.h"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "wire/envelope.h"

namespace orvan::bench {
namespace {

constexpr char kStampMarker[] = "@stamp@";
constexpr int64_t kSeqMarker = 987654321987654321;
constexpr std::string_view kStampKey = "\"payload\":{\"message\":\"";
constexpr std::string_view kTypeKey = "\"type\":\"";

}  // namespace

StampedMessage::StampedMessage(const std::string& vhost, const std::string& from, const std::string& to,
                               int callType) {
  wire::Envelope envelope;
  envelope.type = "MESSAGE";
  envelope.seq = kSeqMarker;
  envelope.vhost = vhost;
  envelope.from = from;
  envelope.to = to;
  envelope.callType = callType;
  envelope.payload = {{"message", kStampMarker}};
  std::string text = wire::EncodeEnvelope(envelope, wire::InvalidUtf8::kThrow);
  std::string seqText = std::to_string(kSeqMarker);
  size_t stampAt = text.find(kStampMarker);
  size_t seqAt = text.find(seqText);
  if (stampAt == std::string::npos || seqAt == std::string::npos || seqAt < stampAt) {
    throw std::logic_error("unexpected envelope layout: " + text);
  }
  beforeStamp_ = text.substr(0, stampAt);
  size_t afterStamp = stampAt + sizeof kStampMarker - 1;
  beforeSeq_ = text.substr(afterStamp, seqAt - afterStamp);
  rest_ = text.substr(seqAt + seqText.size());
}

std::string StampedMessage::text(int64_t stampNs, int64_t seq) const {
  char stamp[24];
  char number[24];
  auto stampEnd = std::to_chars(stamp, stamp + sizeof stamp, stampNs).ptr;
  auto numberEnd = std::to_chars(number, number + sizeof number, seq).ptr;
  std::string out;
  out.reserve(beforeStamp_.size() + beforeSeq_.size() + rest_.size() + 40);
  out.append(beforeStamp_).append(stamp, stampEnd).append(beforeSeq_).append(number, numberEnd).append(rest_);
  return out;
}

std::string_view StampedMessage::TypeOf(std::string_view text) {
  size_t at = text.rfind(kTypeKey);
  if (at == std::string_view::npos) return {};
  size_t begin = at + kTypeKey.size();
  size_t end = text.find('"', begin);
  return end == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
}

std::optional<int64_t> StampedMessage::StampOf(std::string_view text) {
  if (TypeOf(text) != "MESSAGE") return std::nullopt;
  size_t at = text.find(kStampKey);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = text.data() + at + kStampKey.size();
  int64_t stamp = 0;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), stamp);
  if (error != std::errc() || end == begin || *end != '"') return std::nullopt;
  return stamp;
}

}  // namespace orvan::bench
