// The home view's layout and full redraw with 100 devices of the account
// (every other one with a 256 x 144 cover, one with an open session) and 10
// recent devices, painted offscreen into an image the size of the view.
// Two views: a 1200 x 800 window (what a person sees: two rows of tiles) and
// one tall enough to show all 100 tiles at once (1400 x 5800).
//
// References in the same run, in turns with ours:
// - fill: one QPainter fill of the same image (the floor of any redraw);
// - plain: the same tiles drawn the simplest way with QPainter (each cover
//   scaled into its rectangle, each title and line as plain text, no rounded
//   clips, shades or truncation), i.e. what the picture costs without the
//   view's own work.
// Ours is also run without its prepared covers ("direct"), to show what
// preparing them buys.
// Prints milliseconds per frame (median of the rounds) and the per-round
// ratios with their spread.
#include <QApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>

#include "home/home_samples.h"
#include "home/home_view.h"
#include "interleaved_runs.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace bench = orvan::bench;

constexpr int kDevices = 100;
constexpr int kRecent = 10;

struct Scene {
  std::vector<kestov::VexiHomeDevice> tiles;
  std::vector<std::string> recent;
};

Scene MakeScene() {
  Scene scene;
  for (int i = 0; i < kDevices; ++i) {
    auto tile = kestov::VexiHomeDevice::deviceWithId(std::to_string(100000000 + i * 7919),
                                                     (i % 4 == 1 ? "○ 设备 " : "● 设备 ") + std::to_string(i + 1),
                                                     i % 2 == 0 ? kestov::SampleCover(i) : QImage());
    tile.offline = i % 4 == 1;
    tile.detail = tile.offline ? "离线" : "在线";
    scene.tiles.push_back(std::move(tile));
  }
  for (int i = 0; i < kRecent; ++i) scene.recent.push_back(std::to_string(200000000 + i * 104729));
  return scene;
}

void SetUp(kestov::VexiHomeView& view, const Scene& scene, int width, int height) {
  view.resize(width, height);
  view.setLocalId("987654321");
  view.setHostRunning(true, "482915", true, false);
  view.setAccount("bench@example.com");
  view.setActiveSessionDevices({scene.tiles[2].deviceId});
  view.setRecent(scene.recent);
  view.setMyDevices(scene.tiles);
}

// The same tiles and cards the plainest way.
void PaintPlain(QPainter& painter, const kestov::HomeLayout& layout, const Scene& scene, QSize size) {
  painter.fillRect(QRect(QPoint(0, 0), size), QColor(240, 242, 245));
  painter.setFont(QFont());
  const QRectF visible(QPointF(0, 0), QSizeF(size));
  for (size_t i = 0; i < layout.rcMine.size(); ++i) {
    const QRectF r = layout.rcMine[i];
    if (!r.intersects(visible)) continue;
    painter.fillRect(r, Qt::white);
    const QRectF area(r.x() + 1, r.y() + 1, r.width() - 2, 125);
    if (!scene.tiles[i].cover.isNull()) {
      painter.drawImage(area, scene.tiles[i].cover);
    } else {
      painter.fillRect(area, QColor(59, 130, 246));
    }
    painter.drawText(QRectF(r.x() + 14, r.y() + 134, r.width() - 26, 22), QString::fromStdString(scene.tiles[i].name));
    painter.drawText(QRectF(r.x() + 14, r.y() + 158, r.width() - 90, 20), QString::fromStdString(scene.tiles[i].detail));
  }
  for (size_t i = 0; i < layout.rcRecent.size(); ++i) {
    const QRectF r = layout.rcRecent[i];
    if (!r.intersects(visible)) continue;
    painter.fillRect(r, Qt::white);
    painter.drawText(QRectF(r.x() + 68, r.y() + 16, r.width() - 80, 22), QString::fromStdString(scene.recent[i]));
  }
  painter.fillRect(QRectF(0, 0, 300, size.height()), Qt::white);
}

double MsPerFrame(Clock::time_point start, int frames) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

struct Figures {
  std::vector<double> ours, direct, fill, plain;
};

void Report(const char* name, const Figures& f) {
  auto median = [](const std::vector<double>& v) { return bench::SpreadOf(v).median; };
  std::printf("%s: ours %.3f ms/frame (covers drawn directly %.3f), fill %.3f ms, plain %.3f ms\n", name,
              median(f.ours), median(f.direct), median(f.fill), median(f.plain));
  std::printf("  ours / fill:  %s\n", bench::Describe(bench::SpreadOf(bench::Ratios(f.ours, f.fill))).c_str());
  std::printf("  ours / plain: %s\n", bench::Describe(bench::SpreadOf(bench::Ratios(f.ours, f.plain))).c_str());
  std::printf("  direct / ours: %s\n", bench::Describe(bench::SpreadOf(bench::Ratios(f.direct, f.ours))).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = bench::kDefaultRounds;
  bool oneCpu = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::puts("usage: kestov-home-view-bench [--one-cpu] [ROUNDS]  (default 5 rounds; offscreen, no display)\n"
                "  --one-cpu: the process and Qt's pooled painting threads on the CPU it started on");
      return 0;
    } else if (!std::strcmp(argv[i], "--one-cpu")) {
      oneCpu = true;
    } else if ((rounds = std::atoi(argv[i])) < 1) {
      std::fprintf(stderr, "kestov-home-view-bench: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  // Qt's raster engine hands tall fills and blends to pooled threads; on a
  // loaded machine waiting for them can outweigh the painting itself. One
  // CPU shows the painting's own cost (threads made later inherit it).
  if (oneCpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("kestov-home-view-bench: sched_setaffinity");
      return 1;
    }
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const Scene scene = MakeScene();

  struct Case {
    const char* name;
    int width, height, frames;
  } cases[] = {{"window 1200x800", 1200, 800, 60}, {"all tiles 1400x5800", 1400, 5800, 8}};
  for (const Case& c : cases) {
    kestov::VexiHomeView view;
    SetUp(view, scene, c.width, c.height);
    QImage image(view.size(), QImage::Format_RGB32);
    Figures figures;
    // Warm caches (fonts, glyphs, scaled images) before the first round.
    {
      QPainter painter(&image);
      view.paintTo(painter);
      PaintPlain(painter, view.layout(), scene, image.size());
    }
    bench::RunInTurns(rounds, {
        [&](int) {
          const auto start = Clock::now();
          for (int i = 0; i < c.frames; ++i) {
            view.setMyDevices(scene.tiles);  // filters and lays out again
            QPainter painter(&image);
            view.paintTo(painter);
          }
          figures.ours.push_back(MsPerFrame(start, c.frames));
          return true;
        },
        [&](int) {
          // The same without the prepared covers: each scaled and clipped
          // to its rounded shape on every redraw.
          const auto start = Clock::now();
          for (int i = 0; i < c.frames; ++i) {
            view.setMyDevices(scene.tiles);
            QPainter painter(&image);
            kestov::PaintHome(painter, view.size(), view.model(), view.layout(), kestov::HomePaintState());
          }
          figures.direct.push_back(MsPerFrame(start, c.frames));
          return true;
        },
        [&](int) {
          const auto start = Clock::now();
          for (int i = 0; i < c.frames; ++i) {
            QPainter painter(&image);
            painter.fillRect(image.rect(), QColor(240, 242, 245));
          }
          figures.fill.push_back(MsPerFrame(start, c.frames));
          return true;
        },
        [&](int) {
          const auto start = Clock::now();
          for (int i = 0; i < c.frames; ++i) {
            QPainter painter(&image);
            PaintPlain(painter, view.layout(), scene, image.size());
          }
          figures.plain.push_back(MsPerFrame(start, c.frames));
          return true;
        },
    });
    std::printf("visible tiles: %d of %d\n",
                static_cast<int>(std::count_if(view.layout().rcMine.begin(), view.layout().rcMine.end(),
                                               [&](const QRectF& r) { return r.top() < c.height; })),
                kDevices);
    Report(c.name, figures);
  }
  return 0;
}
