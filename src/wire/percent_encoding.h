// Percent-encoding of query values (RFC 3986): what the SDK writes into the
// URLs it requests and what the tools' HTTP server reads back. Pure
// functions, free-threaded.
#pragma once

#include <string>
#include <string_view>

namespace orvan::wire {

// A-Z a-z 0-9 - . _ ~ kept, every other byte as %XX with upper-case digits,
// so '&', '=' or '+' in a value cannot change the query.
std::string PercentEncode(std::string_view text);

// %XX (either case) decoded, and '+' as a space when `plusIsSpace` (form
// encoding). A malformed escape stays as it was sent.
std::string PercentDecode(std::string_view text, bool plusIsSpace);

}  // namespace orvan::wire
