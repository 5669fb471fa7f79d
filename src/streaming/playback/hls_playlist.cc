#include "streaming/playback/hls_playlist.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "streaming/live_push/ffmpeg_net_diag.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace orvan::internal {
namespace {

constexpr char kStreamInf[] = "#EXT-X-STREAM-INF:";
constexpr int kReadChunk = 64 * 1024;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The scheme of `url` ("http", "file", ...), lower case; empty for a relative reference.
std::string SchemeOf(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return Lower(url.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Attribute list of a tag line: KEY=VALUE pairs separated by commas, values
// possibly quoted (with commas inside the quotes).
std::string Attribute(const std::string& list, const std::string& key) {
  size_t i = 0;
  while (i < list.size()) {
    const size_t eq = list.find('=', i);
    if (eq == std::string::npos) return {};
    const std::string name = Trim(list.substr(i, eq - i));
    size_t end = eq + 1;
    std::string value;
    if (end < list.size() && list[end] == '"') {
      const size_t close = list.find('"', end + 1);
      if (close == std::string::npos) return {};
      value = list.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      const size_t comma = list.find(',', end);
      value = list.substr(end, comma == std::string::npos ? std::string::npos : comma - end);
      end = comma == std::string::npos ? list.size() : comma;
    }
    if (name == key) return Trim(value);
    const size_t comma = list.find(',', end);
    if (comma == std::string::npos) return {};
    i = comma + 1;
  }
  return {};
}

}  // namespace

bool LooksLikeHlsPlaylist(const std::string& url) {
  const std::string path = url.substr(0, url.find_first_of("?#"));
  return path.size() > 5 && Lower(path.substr(path.size() - 5)) == ".m3u8";
}

std::string ResolvePlaylistUrl(const std::string& base, const std::string& reference) {
  // Absolute only when it opens with a scheme and ':'; "://" further on
  // (a query carrying another address) belongs to a relative reference.
  if (!SchemeOf(reference).empty()) return reference;
  const size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return reference;
  if (StartsWith(reference, "//")) return base.substr(0, schemeEnd + 1) + reference;
  const size_t authorityEnd = base.find_first_of("/?#", schemeEnd + 3);
  const std::string origin = base.substr(0, authorityEnd);
  if (StartsWith(reference, "/")) return origin + reference;
  const std::string path = base.substr(0, base.find_first_of("?#", schemeEnd + 3));
  // A query alone keeps the base's path; a fragment alone its query too.
  if (StartsWith(reference, "?")) return path + reference;
  if (StartsWith(reference, "#")) return base.substr(0, base.find('#')) + reference;
  if (authorityEnd == std::string::npos || path.size() <= authorityEnd) return origin + "/" + reference;
  return path.substr(0, path.rfind('/') + 1) + reference;
}

bool ParseHlsPlaylist(const std::string& text, const std::string& baseUrl, HlsPlaylistInfo* info,
                      std::string* error) {
  *info = HlsPlaylistInfo();
  size_t pos = StartsWith(text, "\xEF\xBB\xBF") ? 3 : 0;
  bool header = false, mediaEntries = false, pendingVariant = false;
  HlsVariantEntry variant;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = Trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty()) continue;
    if (!header) {
      if (line != "#EXTM3U") {
        *error = "not an HLS playlist (no #EXTM3U header)";
        return false;
      }
      header = true;
      continue;
    }
    if (StartsWith(line, kStreamInf)) {
      if (pendingVariant) {
        *error = "variant entry without an address";
        return false;
      }
      const std::string attributes = line.substr(sizeof kStreamInf - 1);
      variant = HlsVariantEntry();
      variant.bandwidthBps = std::strtoll(Attribute(attributes, "BANDWIDTH").c_str(), nullptr, 10);
      const std::string resolution = Attribute(attributes, "RESOLUTION");
      const size_t x = resolution.find_first_of("xX");
      if (x != std::string::npos) {
        variant.width = std::atoi(resolution.substr(0, x).c_str());
        variant.height = std::atoi(resolution.substr(x + 1).c_str());
      }
      if (variant.bandwidthBps < 0 || variant.width < 0 || variant.height < 0) {
        *error = "variant entry with a negative bandwidth or size";
        return false;
      }
      pendingVariant = true;
      info->master = true;
      continue;
    }
    if (StartsWith(line, "#EXTINF") || StartsWith(line, "#EXT-X-TARGETDURATION")) mediaEntries = true;
    if (line[0] == '#') continue;
    if (!pendingVariant) continue;  // a media segment address
    pendingVariant = false;
    const std::string scheme = SchemeOf(line);
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
      *error = "variant address of a refused scheme (" + scheme + ")";
      return false;
    }
    variant.url = ResolvePlaylistUrl(baseUrl, line);
    if (info->variants.size() < kMaxHlsVariants) info->variants.push_back(variant);
  }
  if (!header) {
    *error = "not an HLS playlist (empty)";
    return false;
  }
  if (pendingVariant) {
    *error = "variant entry without an address";
    return false;
  }
  if (info->master && mediaEntries) {
    *error = "playlist mixes variant and segment entries";
    return false;
  }
  if (!info->master && !mediaEntries) {
    *error = "playlist lists nothing to play";
    return false;
  }
  return true;
}

int FetchPlaylistText(const std::string& url, const AVIOInterruptCB* interrupt, int64_t timeoutUs,
                      int64_t maxBytes, std::string* text, std::string* error) {
  text->clear();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "http,https,tls,tcp", 0);
  av_dict_set_int(&options, "rw_timeout", timeoutUs, 0);
  av_dict_set_int(&options, "timeout", timeoutUs, 0);
  AVIOContext* pb = nullptr;
  TraceFFmpegNetworkOpen(url, interrupt, options);
  int rc = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, interrupt, &options);
  av_dict_free(&options);
  if (rc < 0) return rc;
  std::string chunk(kReadChunk, '\0');
  while (true) {
    rc = avio_read(pb, reinterpret_cast<unsigned char*>(chunk.data()), kReadChunk);
    if (rc == AVERROR_EOF || rc == 0) {
      rc = 0;
      break;
    }
    if (rc < 0) break;
    if (static_cast<int64_t>(text->size()) + rc > maxBytes) {
      *error = "playlist larger than " + std::to_string(maxBytes) + " bytes";
      text->clear();
      rc = AVERROR_INVALIDDATA;
      break;
    }
    text->append(chunk.data(), static_cast<size_t>(rc));
  }
  avio_closep(&pb);
  return rc;
}

}  // namespace orvan::internal
