// Playlist text from a media server, and the addresses it names.
#include <cctype>

#include "fuzz_target.h"
#include "streaming/playback/hls_playlist.h"

namespace {

constexpr char kBase[] = "https://media.example:8443/hls/live/index.m3u8?token=t";
constexpr char kOrigin[] = "https://media.example:8443/";

}  // namespace

ORVAN_FUZZ_TARGET(hls_playlist) {
  using namespace orvan::internal;
  const std::string text(orvan::fuzz::AsText(data, size));
  HlsPlaylistInfo info;
  std::string error;
  if (ParseHlsPlaylist(text, kBase, &info, &error)) {
    FUZZ_CHECK(info.variants.size() <= kMaxHlsVariants);
    FUZZ_CHECK(info.master || info.variants.empty());
    for (const HlsVariantEntry& variant : info.variants) {
      FUZZ_CHECK(variant.bandwidthBps >= 0 && variant.width >= 0 && variant.height >= 0);
      // Only http and https leave the playlist's own address.
      std::string start = variant.url.substr(0, 6);
      for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      FUZZ_CHECK(start.rfind("http:", 0) == 0 || start == "https:");
    }
  } else {
    FUZZ_CHECK(!error.empty());
  }

  // The input as one reference: only a leading scheme makes it absolute, so
  // anything else stays on the playlist's server.
  const std::string reference = text.substr(0, text.find('\n'));
  const std::string resolved = ResolvePlaylistUrl(kBase, reference);
  const size_t colon = reference.find(':');
  const bool scheme = colon != std::string::npos && colon > 0 &&
                      reference.find_first_of("/?#") > colon &&
                      reference.find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon &&
                      std::isalpha(static_cast<unsigned char>(reference[0]));
  if (scheme) {
    FUZZ_CHECK(resolved == reference);
  } else if (reference.rfind("//", 0) == 0) {
    FUZZ_CHECK(resolved == "https:" + reference);
  } else {
    FUZZ_CHECK(resolved.rfind(kOrigin, 0) == 0);
  }
  LooksLikeHlsPlaylist(text);
  return 0;
}
