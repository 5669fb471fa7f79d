// Base64 as the SDK and the tools write and read it. Pure functions,
// free-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::wire {

// Which written forms a decoder accepts. Both refuse whitespace, padding that
// is not at the end or does not complete the last group of four, a lone
// trailing character and non-zero bits after the last byte.
enum class Base64Form {
  // Standard alphabet, padding required: data-channel binary and cursors.
  kStandardPadded,
  // Standard or URL-safe alphabet (mixing allowed), padding optional: join
  // tokens, which travel in URLs and headers as well as in JSON.
  kAnyAlphabetPaddingOptional,
};

// Standard alphabet with padding. Null or empty input gives "".
std::string Base64Encode(const uint8_t* data, size_t size);
std::string Base64Encode(std::string_view bytes);

// Replaces *out on success and leaves it unchanged on failure; a null `out`
// fails. Empty text decodes to nothing.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out,
                  Base64Form form = Base64Form::kStandardPadded);
bool Base64Decode(std::string_view text, std::string* out,
                  Base64Form form = Base64Form::kStandardPadded);

// The lenient reading of push and pull tokens: either alphabet (mixed
// allowed), blanks, CR, LF, tab and '=' skipped wherever they stand, leftover
// bits dropped. Any other character gives "" (as does empty input).
std::string Base64DecodeForgiving(std::string_view text);

}  // namespace orvan::wire
