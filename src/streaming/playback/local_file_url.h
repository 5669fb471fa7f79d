// Local `file:` addresses given to the media puller, turned into the path
// FFmpeg opens: any case of the scheme, percent-escapes decoded, the host
// "localhost" (or none) dropped, and the drive and network-host forms other
// systems write. Pure functions, free-threaded.
#pragma once

#include <string>

namespace orvan::streaming {

// The path a `file:` address names (scheme compared without regard to case,
// escapes decoded); any other address is returned unchanged. A drive letter
// (file:///C:/d/f or file://C:/d/f) gives "C:/d/f", a network host
// (file://server/share/f) the backslash form "\\server\share\f".
std::string NormalizeLocalFileUrl(const std::string& url);

// Why a `file:` address cannot be played on this system: it names a drive
// letter or a network host, whose normalized path would be read here as a
// file relative to the working folder. Empty for every other address.
std::string ForeignFileUrlReason(const std::string& url);

namespace detail {

// "%" and two hexadecimal digits become that byte; any other "%" is kept; "+"
// stays "+".
std::string PercentDecode(const std::string& text);

// True when `s[at]` is an ASCII letter followed by ":".
bool HasDriveLetter(const std::string& s, size_t at);

}  // namespace detail
}  // namespace orvan::streaming
