#include "diagnostics/zip_writer.h"

#include <zlib.h>

#include <ctime>
#include <limits>

namespace orvan::diagnostics {
namespace {

constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagUtf8Names = 0x0800;

void Put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// Raw deflate (no zlib header), as ZIP stores it; empty optional on failure.
bool Deflate(const std::string& input, std::string* out) {
  z_stream stream = {};
  if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&stream, static_cast<uLong>(input.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out->data());
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = deflate(&stream, Z_FINISH);
  out->resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END;
}

void DosTime(uint16_t* time, uint16_t* date) {
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  *time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  *date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

}  // namespace

ZipWriter::~ZipWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ZipWriter::open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr;
}

bool ZipWriter::write(const std::string& bytes) {
  if (failed_ || file_ == nullptr) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
  offset_ += bytes.size();
  return !failed_;
}

bool ZipWriter::add(const std::string& name, const std::string& bytes) {
  constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
  if (name.empty() || name.size() > 0xFFFF || bytes.size() >= kLimit || offset_ >= kLimit || entries_ == 0xFFFF) {
    return false;
  }
  std::string compressed;
  if (!Deflate(bytes, &compressed)) return false;
  const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                               static_cast<uInt>(bytes.size())));
  uint16_t time = 0;
  uint16_t date = 0;
  DosTime(&time, &date);
  const auto localOffset = static_cast<uint32_t>(offset_);
  std::string header;
  Put32(header, 0x04034b50);
  Put16(header, kVersionNeeded);
  Put16(header, kFlagUtf8Names);
  Put16(header, kMethodDeflate);
  Put16(header, time);
  Put16(header, date);
  Put32(header, crc);
  Put32(header, static_cast<uint32_t>(compressed.size()));
  Put32(header, static_cast<uint32_t>(bytes.size()));
  Put16(header, static_cast<uint32_t>(name.size()));
  Put16(header, 0);
  header += name;
  if (!write(header) || !write(compressed)) return false;

  std::string& central = centralDirectory_;
  Put32(central, 0x02014b50);
  Put16(central, (3 << 8) | kVersionNeeded);  // made on Unix
  Put16(central, kVersionNeeded);
  Put16(central, kFlagUtf8Names);
  Put16(central, kMethodDeflate);
  Put16(central, time);
  Put16(central, date);
  Put32(central, crc);
  Put32(central, static_cast<uint32_t>(compressed.size()));
  Put32(central, static_cast<uint32_t>(bytes.size()));
  Put16(central, static_cast<uint32_t>(name.size()));
  Put16(central, 0);  // extra
  Put16(central, 0);  // comment
  Put16(central, 0);  // disk
  Put16(central, 0);  // internal attributes
  Put32(central, 0100644u << 16);
  Put32(central, localOffset);
  central += name;
  ++entries_;
  return true;
}

bool ZipWriter::finish() {
  if (offset_ >= std::numeric_limits<uint32_t>::max()) return false;
  const auto directoryOffset = static_cast<uint32_t>(offset_);
  std::string end;
  Put32(end, 0x06054b50);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, entries_);
  Put16(end, entries_);
  Put32(end, static_cast<uint32_t>(centralDirectory_.size()));
  Put32(end, directoryOffset);
  Put16(end, 0);
  const bool ok = write(centralDirectory_) && write(end) && std::fflush(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok && closed;
}

}  // namespace orvan::diagnostics
