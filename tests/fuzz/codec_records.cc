// Encoder output as an RTMP stream carries it: Annex B access units turned
// into length-prefixed NAL units and the parameter sets into configuration
// records.
#include <vector>

#include "fuzz_target.h"
#include "streaming/live_push/codec_records.h"

namespace {

// Length prefixes that cover `avcc` exactly.
bool CoveredByLengths(const std::vector<uint8_t>& avcc) {
  size_t at = 0;
  while (at < avcc.size()) {
    if (avcc.size() - at < 4) return false;
    const size_t length = (size_t{avcc[at]} << 24) | (size_t{avcc[at + 1]} << 16) | (size_t{avcc[at + 2]} << 8) |
                          avcc[at + 3];
    at += 4;
    if (length > avcc.size() - at) return false;
    at += length;
  }
  return true;
}

}  // namespace

ORVAN_FUZZ_TARGET(codec_records) {
  using namespace orvan::internal;
  size_t stripped = 0;
  const uint8_t* rest = StripStartCode(data, size, &stripped);
  FUZZ_CHECK(rest >= data && stripped <= size && rest + stripped == data + size);

  std::vector<uint8_t> avcc;
  if (ConvertAnnexBToAvcc(data, size, &avcc)) {
    FUZZ_CHECK(!avcc.empty() && CoveredByLengths(avcc));
  } else {
    FUZZ_CHECK(avcc.empty());
  }
  AvccAccessUnit(data, size);

  // The input cut in three parameter sets.
  const std::vector<uint8_t> bytes(data, data + size);
  const size_t third = size / 3;
  const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + third);
  const std::vector<uint8_t> second(bytes.begin() + third, bytes.begin() + 2 * third);
  const std::vector<uint8_t> last(bytes.begin() + 2 * third, bytes.end());
  BuildAvcc(first, second);
  BuildHvcc(first, second, last);
  if (size >= 6) {
    const int rate = data[0] | (data[1] << 8) | (data[2] << 16);
    const int channels = data[3];
    FUZZ_CHECK(GenerateAudioSpecificConfig(rate, channels).size() == 2);
    FUZZ_CHECK(BuildOpusHead(channels, rate, data[4] | (data[5] << 8)).size() == 19);
  }
  return 0;
}
