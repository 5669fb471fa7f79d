#include "streaming/playback/local_file_url.h"

#include <cctype>
#include <strings.h>

#include "wire/percent_encoding.h"

namespace orvan::streaming {
namespace {

constexpr char kScheme[] = "file:";
constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
constexpr char kLocalHost[] = "localhost";

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The parts of a `file:` address.
struct FileUrl {
  enum class Form { kNotFile, kNoAuthority, kDriveHost, kLocal, kNetworkHost };
  Form form = Form::kNotFile;
  std::string host;
  std::string path;  // from the "/" after the host on; for kNoAuthority all after "file:"
};

FileUrl Parse(const std::string& url) {
  FileUrl out;
  if (url.size() < kSchemeLength || strncasecmp(url.c_str(), kScheme, kSchemeLength) != 0) return out;
  const std::string rest = url.substr(kSchemeLength);
  if (rest.rfind("//", 0) != 0) {
    out.form = FileUrl::Form::kNoAuthority;
    out.path = rest;
    return out;
  }
  const std::string authority = rest.substr(2);
  const size_t slash = authority.find('/');
  out.host = authority.substr(0, slash);
  out.path = slash == std::string::npos ? std::string() : authority.substr(slash);
  if (out.host.size() >= 2 && out.host[1] == ':' && IsAsciiLetter(out.host[0])) {
    out.form = FileUrl::Form::kDriveHost;
  } else if (out.host.empty() || out.host == kLocalHost) {
    out.form = FileUrl::Form::kLocal;
  } else {
    out.form = FileUrl::Form::kNetworkHost;
  }
  return out;
}

bool LocalPathHasDrive(const FileUrl& parsed) {
  return parsed.form == FileUrl::Form::kLocal && parsed.path.size() > 1 && detail::HasDriveLetter(parsed.path, 1);
}

}  // namespace

namespace detail {

std::string PercentDecode(const std::string& text) { return wire::PercentDecode(text, false); }

bool HasDriveLetter(const std::string& s, size_t at) {
  return at + 1 < s.size() && s[at + 1] == ':' && IsAsciiLetter(s[at]);
}

}  // namespace detail

std::string NormalizeLocalFileUrl(const std::string& url) {
  const FileUrl parsed = Parse(url);
  switch (parsed.form) {
    case FileUrl::Form::kNotFile:
      return url;
    case FileUrl::Form::kNoAuthority:
      return detail::PercentDecode(parsed.path);
    case FileUrl::Form::kDriveHost:
      return detail::PercentDecode(parsed.host + parsed.path);
    case FileUrl::Form::kLocal:
      return detail::PercentDecode(LocalPathHasDrive(parsed) ? parsed.path.substr(1) : parsed.path);
    case FileUrl::Form::kNetworkHost: {
      std::string unc = "//" + parsed.host + parsed.path;
      for (char& c : unc) {
        if (c == '/') c = '\\';
      }
      return detail::PercentDecode(unc);
    }
  }
  return url;
}

std::string ForeignFileUrlReason(const std::string& url) {
  const FileUrl parsed = Parse(url);
  if (parsed.form == FileUrl::Form::kDriveHost || LocalPathHasDrive(parsed)) {
    return "a file: address with a drive letter names no path of this system";
  }
  if (parsed.form == FileUrl::Form::kNetworkHost) {
    return "a file: address on the network host \"" + parsed.host + "\" names no path of this system";
  }
  return std::string();
}

}  // namespace orvan::streaming
