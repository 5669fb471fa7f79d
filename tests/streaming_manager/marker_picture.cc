#include "streaming_manager/marker_picture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/run_command.h"

namespace orvan::test {
namespace {

constexpr int kMarkerLuma = 235;
constexpr int kBrightThreshold = 180;

}  // namespace

std::vector<uint8_t> MarkerPictureI420(int width, int height, int background) {
  const int chroma = ((width + 1) / 2) * ((height + 1) / 2);
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height + 2 * chroma, 128);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool block = x >= width / 8 && x < width / 4 && y >= height / 8 && y < height / 4;
      picture[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(block ? kMarkerLuma : background);
    }
  }
  return picture;
}

std::vector<uint8_t> RedBlueBitmap(int width, int height, bool block) {
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      const bool white = block && x >= width / 8 && x < width / 4 && y >= height / 8 && y < height / 4;
      const bool left = x < width / 2;
      p[0] = white || !left ? 255 : 0;
      p[1] = white ? 255 : 0;
      p[2] = white || left ? 255 : 0;
      p[3] = 255;
    }
  }
  return bgra;
}

Pnm ReadPnm(const std::string& path) {
  Pnm out;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxValue = 0;
  if (!(in >> magic >> out.width >> out.height >> maxValue) || maxValue != 255 || (magic != "P5" && magic != "P6")) {
    return Pnm{};
  }
  in.get();  // the one blank after the header
  out.channels = magic == "P5" ? 1 : 3;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.channels);
  if (!in.read(reinterpret_cast<char*>(out.pixels.data()), static_cast<std::streamsize>(out.pixels.size()))) {
    return Pnm{};
  }
  return out;
}

MarkerReading ReadMarker(const Pnm& grey) {
  MarkerReading reading;
  if (!grey.ok() || grey.channels != 1) return reading;
  reading.width = grey.width;
  reading.height = grey.height;
  double sx = 0, sy = 0, rest = 0;
  long bright = 0, others = 0;
  for (int y = 0; y < grey.height; ++y) {
    for (int x = 0; x < grey.width; ++x) {
      const int v = grey.pixels[static_cast<size_t>(y) * grey.width + x];
      if (v > kBrightThreshold) {
        sx += x;
        sy += y;
        ++bright;
      } else {
        rest += v;
        ++others;
      }
    }
  }
  if (bright > 0) {
    reading.x = (sx / bright + 0.5) / grey.width;
    reading.y = (sy / bright + 0.5) / grey.height;
  }
  if (others > 0) reading.background = rest / others;
  return reading;
}

std::string MarkerReading::text() const {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%dx%d block at (%.2f, %.2f) background %.0f", width, height, x, y,
                background);
  return buffer;
}

Pnm PullLastPicture(const std::string& url, const std::string& file, double seconds) {
  std::remove(file.c_str());
  const bool grey = file.size() > 4 && file.compare(file.size() - 4, 4, ".pgm") == 0;
  std::ostringstream command;
  command << "ffmpeg -hide_banner -loglevel error -rw_timeout 10000000 -i " << ShellQuote(url) << " -t " << seconds
          << " -an -pix_fmt " << (grey ? "gray" : "rgb24") << " -update 1 -y " << ShellQuote(file) << " 2>&1";
  std::string out;
  RunCommand(command.str(), out);
  return ReadPnm(file);
}

bool ShowsRedAndBlue(const Pnm& picture) {
  if (!picture.ok() || picture.channels != 3) return false;
  auto at = [&](int x, int y) { return &picture.pixels[(static_cast<size_t>(y) * picture.width + x) * 3]; };
  const uint8_t* left = at(picture.width / 16, picture.height / 2);
  const uint8_t* right = at(picture.width * 15 / 16, picture.height / 2);
  return left[0] > 200 && left[2] < 60 && right[2] > 200 && right[0] < 60;
}

}  // namespace orvan::test
