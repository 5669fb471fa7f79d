#include "support/pattern_file.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "support/run_command.h"

namespace orvan::test {

bool WritePatternFile(const std::string& path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t x = seed | 1;
  for (uint64_t done = 0; done < size && out;) {
    for (uint64_t& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const uint64_t n = std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

std::string FileSha256(const std::string& path) {
  std::string out;
  if (RunCommand("sha256sum " + ShellQuote(path), out) != 0 || out.size() < 64) return {};
  return out.substr(0, 64);
}

}  // namespace orvan::test
