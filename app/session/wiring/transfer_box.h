// The transfer box of a session window: title, bar and detail line of the
// running file transfer (either direction), and at its end the outcome with a
// button that opens the folder of a received file. Each update or end moves
// a generation on, so a timed hide only applies when nothing newer came.
//
// Threads: main thread only.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kestov {

class TransferBox : public QWidget {
 public:
  explicit TransferBox(QWidget* parent);

  // Progress; mbps < 0 when no rate is known yet.
  void showProgress(const std::string& title, uint64_t done, uint64_t total, double mbps);
  // The end: hidden again after 10 s with a path, 3 s on success, 6 s on
  // failure. Nothing when the box is not showing.
  void finish(const std::string& text, bool ok, const std::string& path);

 private:
  void hideLater(int milliseconds);

  QLabel* title_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* detail_ = nullptr;
  QPushButton* reveal_ = nullptr;
  QPushButton* close_ = nullptr;
  std::string revealPath_;
  uint64_t generation_ = 0;
};

}  // namespace kestov
