// HLS playlists as the media puller sees them before FFmpeg does: the text is
// fetched with a size bound and checked, and a master playlist's variants are
// listed, so each variant can be played as an input of its own (FFmpeg's HLS
// demuxer keeps downloading every variant it has probed) and a huge or
// malformed playlist ends the open with a clear reason instead of growing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVIOInterruptCB;

namespace orvan::internal {

// A playlist longer than this is refused (a real master or live media
// playlist is a few kilobytes; a VOD playlist of hours some hundred).
inline constexpr int64_t kMaxPlaylistBytes = 4 * 1024 * 1024;
// Variants beyond this many are ignored.
inline constexpr size_t kMaxHlsVariants = 16;
// A live playlist is joined at its last segment (FFmpeg's default, three
// segments back, plays that much behind the live edge).
inline constexpr char kHlsLiveStartIndex[] = "-1";

struct HlsVariantEntry {
  int64_t bandwidthBps = 0;
  int32_t width = 0;   // RESOLUTION, 0 when absent
  int32_t height = 0;
  std::string url;  // resolved against the playlist's address
};

struct HlsPlaylistInfo {
  bool master = false;
  std::vector<HlsVariantEntry> variants;  // master only, in playlist order
};

// Whether `url` names an HLS playlist by its extension (".m3u8", query and
// fragment ignored, any case).
bool LooksLikeHlsPlaylist(const std::string& url);

// Resolves `reference` (absolute, host-relative or relative) against `base`.
std::string ResolvePlaylistUrl(const std::string& base, const std::string& reference);

// Parses playlist text fetched from `baseUrl`. False with `error` set when the
// text is not an HLS playlist or a master entry is malformed (no address, an
// address of a scheme other than http or https).
bool ParseHlsPlaylist(const std::string& text, const std::string& baseUrl, HlsPlaylistInfo* info,
                      std::string* error);

// Reads the playlist at `url` (http or https only) through FFmpeg's I/O with
// `interrupt` and a read time-out of `timeoutUs`. Returns 0 with the text, an
// FFmpeg error code of the transfer (HTTP status errors included), or
// AVERROR_INVALIDDATA with `error` set when the text exceeds `maxBytes`.
int FetchPlaylistText(const std::string& url, const AVIOInterruptCB* interrupt, int64_t timeoutUs,
                      int64_t maxBytes, std::string* text, std::string* error);

}  // namespace orvan::internal
