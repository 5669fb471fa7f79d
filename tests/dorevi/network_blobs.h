// Blobs of the two networks' exact formats with contents a test chooses:
// no trained weights exist, so tests build networks whose answer they can
// work out by hand. Values are stored in each tensor's storage type (half
// floats rounded to nearest: choose values a half holds exactly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvan::dorevi::testing {

uint16_t FloatToHalf(float value);

class YnetBlob {
 public:
  YnetBlob();  // header and marker, everything else zero
  // Element i of the named layer gets value(i).
  YnetBlob& set(const std::string& layer, const std::function<float(size_t)>& value);
  // Input 0..2: part 0 scale, 1 offset, 2 default frame.
  YnetBlob& setInput(int input, int part, const std::function<float(size_t)>& value);
  // Every layer filled with small pseudo-random values (seeded).
  YnetBlob& randomise(uint32_t seed);
  const std::vector<char>& bytes() const { return bytes_; }

 private:
  std::vector<char> bytes_;
};

class AinsBlob {
 public:
  AinsBlob();
  AinsBlob& set(const std::string& layer, const std::function<float(size_t)>& value);
  AinsBlob& setScale(const std::function<float(size_t)>& value);
  AinsBlob& setOffset(const std::function<float(size_t)>& value);
  AinsBlob& randomise(uint32_t seed);
  const std::vector<char>& bytes() const { return bytes_; }

 private:
  std::vector<char> bytes_;
};

}  // namespace orvan::dorevi::testing
