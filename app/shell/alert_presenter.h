// Alerts of the application: as a window-modal sheet on a usable window, else
// as a floating top-level alert kept alive until a button is pressed. Main
// thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QMessageBox;
class QWidget;

namespace kestov {

struct AlertText {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // none: a single "好"
};

inline constexpr int kFirstAlertButton = 1000;

// `handler` gets kFirstAlertButton + the pressed button's index. Returns the
// alert box (owned by Qt; deleted after it closes).
QMessageBox* VexiPresentAlert(const AlertText& alert, QWidget* window,
                              std::function<void(int)> handler);

}  // namespace kestov
