#include "cover_image.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace orvan::internal {
namespace {

constexpr uint8_t kMarkerPrefix = 0xff;
constexpr uint8_t kSoi = 0xd8;
constexpr uint8_t kEoi = 0xd9;
constexpr uint8_t kSos = 0xda;
constexpr uint8_t kDqt = 0xdb;
constexpr uint8_t kDri = 0xdd;
constexpr uint8_t kDht = 0xc4;
constexpr uint8_t kSofBaseline = 0xc0;
constexpr uint8_t kSofExtended = 0xc1;
constexpr uint8_t kSofProgressive = 0xc2;
constexpr uint8_t kRst0 = 0xd0;
constexpr uint8_t kRst7 = 0xd7;
constexpr uint8_t kApp0 = 0xe0;
constexpr uint8_t kApp15 = 0xef;
constexpr uint8_t kComment = 0xfe;
// Covers are small thumbnails; anything far larger is not one.
constexpr int kMaxSide = 8192;
constexpr int kMaxComponents = 4;
constexpr int kMaxTableId = 3;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool check() {
    if (bytes_.size() < 4 || byte(0) != kMarkerPrefix || byte(1) != kSoi) return false;
    pos_ = 2;
    for (;;) {
      if (pos_ >= bytes_.size() || byte(pos_) != kMarkerPrefix) return false;
      while (pos_ < bytes_.size() && byte(pos_) == kMarkerPrefix) ++pos_;  // fill bytes
      if (pos_ >= bytes_.size()) return false;
      const uint8_t marker = byte(pos_++);
      if (marker == kEoi) return scans_ > 0 && pos_ == bytes_.size();
      if (marker == kSoi || marker == 0 || (marker >= kRst0 && marker <= kRst7)) return false;
      if (pos_ + 2 > bytes_.size()) return false;
      const size_t length = (size_t{byte(pos_)} << 8) | byte(pos_ + 1);
      if (length < 2 || pos_ + length > bytes_.size()) return false;
      const std::string_view body = bytes_.substr(pos_ + 2, length - 2);
      pos_ += length;
      if (!segment(marker, body)) return false;
      if (marker == kSos && !skipEntropyData()) return false;
    }
  }

 private:
  uint8_t byte(size_t at) const { return static_cast<uint8_t>(bytes_[at]); }
  static uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

  bool segment(uint8_t marker, std::string_view body) {
    switch (marker) {
      case kSofBaseline:
      case kSofExtended:
      case kSofProgressive:
        return frame(marker, body);
      case kDqt:
        return quantTables(body);
      case kDht:
        return huffmanTables(body);
      case kSos:
        return scan(body);
      case kDri:
        return body.size() == 2;
      case kComment:
        return true;
      default:
        // Application segments carry metadata; any other marker (lossless,
        // arithmetic coding, hierarchical, reserved) is not something apps decode.
        return marker >= kApp0 && marker <= kApp15;
    }
  }

  bool frame(uint8_t marker, std::string_view body) {
    if (frameSeen_ || body.size() < 6 || at(body, 0) != 8) return false;
    const int height = (at(body, 1) << 8) | at(body, 2);
    const int width = (at(body, 3) << 8) | at(body, 4);
    const int count = at(body, 5);
    if (height == 0 || width == 0 || height > kMaxSide || width > kMaxSide) return false;
    if ((count != 1 && count != 3) || body.size() != 6 + 3 * static_cast<size_t>(count)) return false;
    for (int i = 0; i < count; ++i) {
      const uint8_t id = at(body, 6 + 3 * i);
      const int h = at(body, 7 + 3 * i) >> 4;
      const int v = at(body, 7 + 3 * i) & 0x0f;
      const int table = at(body, 8 + 3 * i);
      if (h < 1 || h > 4 || v < 1 || v > 4 || table > kMaxTableId) return false;
      for (int j = 0; j < i; ++j) {
        if (componentIds_[j] == id) return false;
      }
      componentIds_[i] = id;
      componentTables_[i] = table;
    }
    components_ = count;
    progressive_ = marker == kSofProgressive;
    frameSeen_ = true;
    return true;
  }

  bool quantTables(std::string_view body) {
    size_t i = 0;
    if (body.empty()) return false;
    while (i < body.size()) {
      const int precision = at(body, i) >> 4;
      const int id = at(body, i) & 0x0f;
      const size_t size = precision == 0 ? 64 : 128;
      if (precision > 1 || id > kMaxTableId || i + 1 + size > body.size()) return false;
      quantDefined_ |= 1u << id;
      i += 1 + size;
    }
    return true;
  }

  bool huffmanTables(std::string_view body) {
    size_t i = 0;
    if (body.empty()) return false;
    while (i < body.size()) {
      const int tableClass = at(body, i) >> 4;
      const int id = at(body, i) & 0x0f;
      if (tableClass > 1 || id > kMaxTableId || i + 17 > body.size()) return false;
      size_t symbols = 0;
      for (size_t k = 1; k <= 16; ++k) symbols += at(body, i + k);
      if (symbols == 0 || symbols > 256 || i + 17 + symbols > body.size()) return false;
      (tableClass == 0 ? dcDefined_ : acDefined_) |= 1u << id;
      i += 17 + symbols;
    }
    return true;
  }

  bool scan(std::string_view body) {
    if (!frameSeen_ || body.empty()) return false;
    const int count = at(body, 0);
    if (count < 1 || count > kMaxComponents || body.size() != 4 + 2 * static_cast<size_t>(count)) return false;
    const int spectralStart = at(body, 1 + 2 * count);
    const int spectralEnd = at(body, 2 + 2 * count);
    if (spectralStart > 63 || spectralEnd > 63 || spectralStart > spectralEnd) return false;
    if (!progressive_ && (spectralStart != 0 || spectralEnd != 63 || at(body, 3 + 2 * count) != 0)) return false;
    for (int i = 0; i < count; ++i) {
      const uint8_t id = at(body, 1 + 2 * i);
      const int dc = at(body, 2 + 2 * i) >> 4;
      const int ac = at(body, 2 + 2 * i) & 0x0f;
      int component = -1;
      for (int j = 0; j < components_; ++j) {
        if (componentIds_[j] == id) component = j;
      }
      if (component < 0) return false;
      if (!(quantDefined_ & (1u << componentTables_[component]))) return false;
      // A progressive scan needs only the tables of the coefficients it carries.
      const bool needsDc = !progressive_ || spectralStart == 0;
      const bool needsAc = !progressive_ || spectralStart > 0;
      if (needsDc && !(dcDefined_ & (1u << dc))) return false;
      if (needsAc && !(acDefined_ & (1u << ac))) return false;
    }
    ++scans_;
    return true;
  }

  // Past the entropy-coded data that follows a scan header: up to the next
  // marker other than a stuffed zero or a restart marker.
  bool skipEntropyData() {
    while (pos_ + 1 < bytes_.size()) {
      if (byte(pos_) != kMarkerPrefix) {
        ++pos_;
        continue;
      }
      const uint8_t next = byte(pos_ + 1);
      if (next == 0 || (next >= kRst0 && next <= kRst7)) {
        pos_ += 2;
        continue;
      }
      if (next == kMarkerPrefix) {
        ++pos_;
        continue;
      }
      return true;
    }
    return false;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
  bool frameSeen_ = false;
  bool progressive_ = false;
  int components_ = 0;
  uint8_t componentIds_[kMaxComponents] = {};
  int componentTables_[kMaxComponents] = {};
  unsigned quantDefined_ = 0;
  unsigned dcDefined_ = 0;
  unsigned acDefined_ = 0;
  int scans_ = 0;
};

// libjpeg ends a failed call through error_exit: back to the setjmp point.
struct DecodeErrors {
  jpeg_error_mgr manager;
  std::jmp_buf failed;
};

void LeaveOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<DecodeErrors*>(info->err)->failed, 1); }
void KeepQuiet(j_common_ptr) {}

// Decodes every pixel, as the apps will: tables that the marker reading
// cannot judge (a Huffman table no code fits, a scan whose data does not
// decode) fail here. A warning (corrupt data that a viewer would paper over)
// counts as a failure too. The decoder may use kMaxDecodeMemory, so a small
// file that declares a huge progressive frame is refused rather than served.
bool Decodes(std::string_view bytes) {
  constexpr long kMaxDecodeMemory = 32L << 20;
  jpeg_decompress_struct info{};
  DecodeErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = LeaveOnError;
  errors.manager.output_message = KeepQuiet;
  if (setjmp(errors.failed) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kMaxDecodeMemory;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  bool whole = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
  if (whole) {
    jpeg_start_decompress(&info);
    // From libjpeg's own pool: freed with the decoder, also after a longjmp.
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
    whole = errors.manager.num_warnings == 0;
  }
  jpeg_destroy_decompress(&info);
  return whole;
}

}  // namespace

bool IsWholeJpeg(std::string_view bytes) { return Reader(bytes).check() && Decodes(bytes); }

}  // namespace orvan::internal
