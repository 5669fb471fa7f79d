#include "streaming/live_push/rtmp_error_text.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace orvan::internal {
namespace {

std::string Lower(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A status number as a word of its own, so a port such as 14010 or 4403 in
// the text is not taken for it.
bool HasCode(const std::string& text, const char* code) {
  return std::regex_search(text, std::regex(std::string("(^|[^0-9])") + code + "([^0-9]|$)"));
}

}  // namespace

std::string MapRtmpErrorReason(const std::string& reason) {
  const std::string r = Lower(reason);
  if (Has(r, "unresolvedaddress") || Has(r, "unknownhost")) return "Cannot resolve address, check URL or network";
  if (Has(r, "network is unreachable")) return "Network unreachable, check connection";
  if (Has(r, "timeout")) return "Connection timeout";
  if (Has(r, "connection refused")) return "Connection refused, check server";
  if (Has(r, "badname")) return "Invalid stream name or duplicate stream";
  if (Has(r, "forbidden") || HasCode(r, "403")) return "Access forbidden (403)";
  if (Has(r, "unauthorized") || HasCode(r, "401")) return "Authentication failed (401)";
  if (Has(r, "broken pipe") || Has(r, "epipe")) return "Connection broken";
  return reason;
}

bool IsFatalRtmpError(const std::string& reason) {
  const std::string r = Lower(reason);
  return Has(r, "unsupported protocol") || Has(r, "unresolvedaddress") || Has(r, "unknownhost") ||
         Has(r, "forbidden") || HasCode(r, "403") || Has(r, "unauthorized") || HasCode(r, "401") || Has(r, "badname");
}

}  // namespace orvan::internal
