// UTF-8 as texts leave the process: the length of one well-formed sequence
// and a cut that never splits a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvan::wire {

// Length of the well-formed multi-byte UTF-8 sequence starting at `at` (2 to
// 4, with its code point in `codePoint`), or 0 when the bytes there are not
// one (an ASCII byte included).
size_t Utf8SequenceLength(std::string_view text, size_t at, uint32_t* codePoint);

// The longest start of `text` of at most `maxBytes` bytes that ends on a
// character boundary (a cut through a character drops the whole character).
std::string CutUtf8(std::string_view text, size_t maxBytes);

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
bool IsWellFormedUtf8(std::string_view text);

// `text` with each byte that starts no well-formed sequence replaced by
// U+FFFD, the form strict JSON writers and readers take.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace orvan::wire
