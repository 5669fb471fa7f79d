// A picture whose orientation and source can be read back after encoding:
// one white block in the top-left area on a flat background. Pulled
// pictures are read as PGM/PPM files that ffmpeg writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::test {

// A width x height I420 picture: background luma `background`, the block
// (luma 235) over x in [w/8, w/4) and y in [h/8, h/4); neutral colour.
std::vector<uint8_t> MarkerPictureI420(int width, int height, int background);

// A width x height BGRA bitmap (4 bytes a pixel, rows packed): the left half
// pure red, the right half pure blue, and with `block` the white block at the
// top left as above.
std::vector<uint8_t> RedBlueBitmap(int width, int height, bool block);

// A decoded picture (grey or RGB), top row first.
struct Pnm {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey (P5), 3 RGB (P6)
  std::vector<uint8_t> pixels;
  bool ok() const { return width > 0 && height > 0 && !pixels.empty(); }
};
Pnm ReadPnm(const std::string& path);

// Where the bright block of a grey picture lies, as a share of the width and
// height (-1 without one), and the mean of everything else.
struct MarkerReading {
  int width = 0;
  int height = 0;
  double x = -1;
  double y = -1;
  double background = -1;
  std::string text() const;
};
MarkerReading ReadMarker(const Pnm& grey);

// Whether a pulled RGB picture shows the red and blue halves of RedBlueBitmap.
bool ShowsRedAndBlue(const Pnm& picture);

// Pulls `seconds` of `url` with ffmpeg and keeps its last picture in `file`
// (grey with ".pgm", RGB with ".ppm"). Empty picture when nothing came.
Pnm PullLastPicture(const std::string& url, const std::string& file, double seconds);

}  // namespace orvan::test
