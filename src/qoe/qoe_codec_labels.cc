#include "qoe/qoe_codec_labels.h"

#include "internal/webrtc_compat.h"
#include "qoe/qoe_session.h"
#include "wire/utf8_text.h"

namespace orvan::qoe {
namespace {

constexpr size_t kMaxDecoderNameBytes = 64;
constexpr size_t kMaxStreamIdBytes = 128;

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool isRealImplName(const std::string& name) {
  return !name.empty() && !contains(name, "(none)") && name != "WebRTCEncoderAdapter";
}

bool isHardwareImpl(const std::string& name) {
  const std::string lower = lowered(name);
  for (const char* part : {"d3d11", "dxva", "nvdec", "nvenc", "nvidia", "mediafoundation", "qsv", "quicksync",
                           "intel", "amf", "videotoolbox", "vtvideo", "mediacodec", "vaapi", "hardware"}) {
    if (contains(lower, part)) return true;
  }
  return false;
}

std::string normalizeDecoderFallbackReason(const std::string& text) {
  if (text.empty()) return "";
  const std::string lower = lowered(text);
  if (contains(lower, "remote config")) return "REMOTE_CONFIG_FORCED";
  if (contains(lower, "no hardware decoder")) return "CODEC_NOT_SUPPORTED";
  if (contains(lower, "no decoder candidates")) return "DEVICE_NOT_SUPPORTED";
  if (contains(lower, "init failed")) return "HARDWARE_INIT_FAILED";
  if (contains(lower, "runtime")) return "HARDWARE_RUNTIME_FAILED";
  return "UNKNOWN";
}

std::string normalizeCodecName(const std::string& text) {
  std::string key;
  for (const char c : text) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (key == "AVC" || key == "AVC1" || key == "H264") return "H264";
  if (key == "HEVC" || key == "HVC1" || key == "HEV1" || key == "H265") return "H265";
  if (key == "AAC" || key == "AACLATM") return "AAC";
  if (key == "OPUS") return "OPUS";
  return text;
}

std::string composeCodecLabel(const std::string& codec, const std::string& label) {
  if (codec.empty()) return label;
  if (label.empty()) return codec;
  return codec + " \xC2\xB7 " + label;
}

std::string decoderLabel(const std::string& name, bool encoder) {
  const bool hardware = isHardwareImpl(name);
  const char* prefix = encoder ? (hardware ? "\xE7\xA1\xAC\xE7\xBC\x96 (" : "\xE8\xBD\xAF\xE7\xBC\x96 (")
                               : (hardware ? "\xE7\xA1\xAC\xE8\xA7\xA3 (" : "\xE8\xBD\xAF\xE8\xA7\xA3 (");
  return prefix + name + ")";
}

std::string sanitizeStreamId(std::string text) {
  if (const size_t q = text.find('?'); q != std::string::npos) text.resize(q);
  if (contains(text, "://")) text = text.substr(text.rfind('/') + 1);
  // Cut on a character boundary: half a character would spoil the batch.
  if (text.size() > kMaxStreamIdBytes) text = wire::CutUtf8(text, kMaxStreamIdBytes);
  return text;
}

void putMemoryMb(QoeFields& fields, std::optional<double> value) {
  if (value) fields.put("memoryMb", static_cast<int64_t>(*value + 0.5));
}

void putNetworkType(QoeFields& fields, const std::string& text) {
  if (!text.empty()) fields.put("networkType", text);
}

void QoeDecoderTelemetry::clear() {
  decoderName_.clear();
  fallbackReason_.clear();
  reported_ = false;
}

bool QoeDecoderTelemetry::update(QoeSession* session, const std::string& name, const std::string& fallback,
                                 const std::string& strategy) {
  if (session == nullptr || !isRealImplName(name)) return !decoderName_.empty();
  const std::string n = wire::CutUtf8(name, kMaxDecoderNameBytes);
  const std::string r = normalizeDecoderFallbackReason(fallback);
  if (n == decoderName_ && r == fallbackReason_) return true;
  decoderName_ = n;
  fallbackReason_ = r;
  QoeFields f;
  f.put("videoDecoder", n);
  f.put("isHardwareDecode", isHardwareImpl(n));
  if (!strategy.empty()) f.put("videoDecodeStrategy", strategy);
  if (!r.empty()) f.put("decoderFallbackReason", r);
  for (const auto& [key, value] : f.entries()) session->updateSessionField(key, value);
  session->event(reported_ ? "VIDEO_DECODER_CHANGED" : "VIDEO_DECODER_SELECTED", f);
  reported_ = true;
  RTC_LOG(LS_WARNING) << "[QoE] decoder telemetry: videoDecoder=" << n << " hw=" << (isHardwareImpl(n) ? "true" : "false")
                      << " strategy=" << strategy << " fallback=" << r;
  return true;
}

}  // namespace orvan::qoe
