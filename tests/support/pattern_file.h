// Large test files without holding them in memory: a seeded pattern written a
// MiB at a time, and the SHA-256 of a file on disk (by sha256sum).
#pragma once

#include <cstdint>
#include <string>

namespace orvan::test {

// `size` bytes of the pattern of `seed` at `path`; false when writing failed.
bool WritePatternFile(const std::string& path, uint64_t size, uint64_t seed);

// Lower-case hex; empty when the file cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace orvan::test
