// A small ZIP archive writer (deflate through zlib, no ZIP64): enough for
// the log archives, whose entries are far below 4 GiB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvan::diagnostics {

// Not thread-safe. Entries are written as they are added; finish() writes
// the central directory.
class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Creates (truncates) the file; false when it cannot be opened.
  bool open(const std::string& path);
  // Deflate level 1 (the fastest). False when the entry could not be written.
  bool add(const std::string& name, const std::string& bytes);
  // Central directory and end record; false on a write error.
  bool finish();

 private:
  bool write(const std::string& bytes);

  FILE* file_ = nullptr;
  std::string centralDirectory_;
  uint64_t offset_ = 0;
  uint16_t entries_ = 0;
  bool failed_ = false;
};

}  // namespace orvan::diagnostics
