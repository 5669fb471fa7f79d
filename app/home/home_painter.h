// Paints the home view: the page, the connect card, the device tiles, the
// recent cards, and the left panel over them. Everything comes from the
// model, the layout and what the mouse is over.
//
// Threads: the thread that owns the painter's device (the main thread for
// the view, any thread for an offscreen QImage).
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <vector>

#include "home/home_device.h"
#include "home/home_image_cache.h"
#include "home/home_layout.h"
#include "home/home_model.h"

namespace kestov {

// A text as drawn, for whoever wants to read the page back (tests, tools).
struct HomeDrawnText {
  QString text;
  QRectF rect;
  QColor color;
};

struct HomePaintState {
  HomeHit hot;
  bool inputFocused = false;
  // Only what meets this rectangle is drawn; empty means the whole view.
  QRectF exposed;
  std::vector<HomeDrawnText>* drawnTexts = nullptr;  // optional record
  // Covers prepared for drawing, kept between redraws; none draws them
  // directly (slower).
  HomeImageCache* images = nullptr;
};

void PaintHome(QPainter& painter, QSizeF size, const HomeModel& model, const HomeLayout& layout,
               const HomePaintState& state);

// Text drawing flags: centred, right-aligned, or word-wrapped in its
// rectangle (multi-line); left-aligned and on one line otherwise.
inline constexpr int kHomeTextCenter = 1;
inline constexpr int kHomeTextRight = 2;
inline constexpr int kHomeTextMultiLine = 4;

}  // namespace kestov
