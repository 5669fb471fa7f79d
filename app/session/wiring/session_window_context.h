// What the parts of a session window (the home window, the host's window,
// a control window's picture and toolbar, the file-transfer UI) reach of
// the window that holds them. The window implements it and outlives them.
// Threads: the Qt main thread.
#pragma once

#include <string>

class QWidget;

namespace kestov {

class ICrossProcessNotifier;
class MainWindowController;

class ISessionWindowContext {
 public:
  virtual MainWindowController& session() = 0;
  // The window the parts' widgets, dialogs and timers hang from.
  virtual QWidget* widget() = 0;
  // The device this window joins, or joined last.
  virtual std::string channel() const = 0;
  virtual void setChannel(const std::string& id) = 0;
  // The window is going: nothing new starts.
  virtual bool closing() const = 0;
  // The GUI's main window, which shows the home view.
  virtual bool isHome() const = 0;
  virtual void sendToPeer(const std::string& user, const std::string& text) = 0;
  virtual void alert(const std::string& title, const std::string& text) = 0;

 protected:
  ~ISessionWindowContext() = default;
};

// The notifier between this user's processes; null without an application.
ICrossProcessNotifier* ProcessNotifier();

}  // namespace kestov
