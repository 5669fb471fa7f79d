#include "session/ime/x11_input_sources.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/linux/x11_connection.h"

namespace kestov {
namespace {

constexpr std::string_view kIdPrefix = "xkb:";

// Symbols-name parts that name no layout: the model's keys and the
// option groups (grp:, ctrl:, compose: ... options add these).
constexpr std::array<std::string_view, 28> kNotLayouts = {
    "pc",      "inet",      "group",  "compose", "ctrl",   "altwin",    "capslock", "level3",   "level5",    "lv3",
    "lv5",     "terminate", "keypad", "kpdl",    "nbsp",   "srvr_ctrl", "shift",    "eurosign", "rupeesign", "grp",
    "grp_led", "japan",     "korean", "caps",    "numpad", "parens",    "typo",     "mod_led"};

bool IsLayoutPart(std::string_view base) {
  if (base.empty()) return false;
  for (std::string_view not_layout : kNotLayouts) {
    if (base == not_layout) return false;
  }
  return true;
}

std::string AtomText(Display* display, Atom atom) {
  if (atom == None) return {};
  char* text = XGetAtomName(display, atom);
  if (text == nullptr) return {};
  std::string result = text;
  XFree(text);
  return result;
}

std::string EntryId(int group, const std::string& layout) {
  std::string id = std::string(kIdPrefix) + std::to_string(group + 1);
  if (!layout.empty()) id += ":" + layout;
  return id;
}

}  // namespace

std::vector<std::string> X11InputSources::LayoutsOfSymbols(const std::string& symbols, int groups) {
  std::vector<std::string> layouts(groups > 0 ? static_cast<size_t>(groups) : 0);
  size_t start = 0;
  bool last = symbols.empty();
  while (!last) {
    size_t end = symbols.find('+', start);
    last = end == std::string::npos;
    if (last) end = symbols.size();
    std::string part = symbols.substr(start, end - start);
    start = end + 1;
    // "de(nodeadkeys):2": group 2; without a number, group 1.
    int group = 1;
    const size_t paren = part.rfind(')');
    const size_t colon = part.rfind(':');
    if (colon != std::string::npos && (paren == std::string::npos || colon > paren)) {
      group = std::atoi(part.c_str() + colon + 1);
      part.resize(colon);
    }
    const std::string_view base = std::string_view(part).substr(0, part.find('('));
    if (group < 1 || group > groups || !IsLayoutPart(base)) continue;
    // The first part that names a group's layout counts; later ones add keys.
    if (layouts[group - 1].empty()) layouts[group - 1] = part;
  }
  return layouts;
}

std::unique_ptr<X11InputSources> X11InputSources::Open(const std::string& displayName, std::string* error) {
  Display* display = orvan::internal::OpenX11Connection(displayName);
  if (display == nullptr) {
    if (error) *error = "cannot open display " + displayName;
    return nullptr;
  }
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &eventBase, &errorBase, &major, &minor)) {
    orvan::internal::CloseX11Connection(display);
    if (error) *error = "no XKB on display " + displayName;
    return nullptr;
  }
  std::unique_ptr<X11InputSources> sources(new X11InputSources(display, eventBase));
  if (!sources->startWatch(displayName)) {
    if (error) *error = "cannot watch the keyboard of display " + displayName;
    return nullptr;
  }
  return sources;
}

X11InputSources::X11InputSources(Display* display, int eventBase) : display_(display), eventBase_(eventBase) {}

X11InputSources::~X11InputSources() {
  if (watcher_.joinable()) {
    stopping_ = true;
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  orvan::internal::CloseX11Connection(display_);
}

std::vector<InputSourceEntry> X11InputSources::list() {
  std::vector<InputSourceEntry> entries;
  XkbDescPtr keyboard = XkbAllocKeyboard();
  if (keyboard == nullptr) return entries;
  XkbStateRec state{};
  if (XkbGetControls(display_, XkbGroupsWrapMask, keyboard) == Success &&
      XkbGetNames(display_, XkbGroupNamesMask | XkbSymbolsNameMask, keyboard) == Success &&
      XkbGetState(display_, XkbUseCoreKbd, &state) == Success && keyboard->ctrls && keyboard->names) {
    const int groups = std::min<int>(keyboard->ctrls->num_groups, XkbNumKbdGroups);
    const std::vector<std::string> layouts = LayoutsOfSymbols(AtomText(display_, keyboard->names->symbols), groups);
    for (int group = 0; group < groups; ++group) {
      InputSourceEntry entry;
      entry.id = EntryId(group, layouts[group]);
      entry.name = AtomText(display_, keyboard->names->groups[group]);
      if (entry.name.empty()) entry.name = entry.id;
      entry.cur = state.group == group;
      entries.push_back(std::move(entry));
    }
  }
  XkbFreeKeyboard(keyboard, XkbAllComponentsMask, True);
  return entries;
}

bool X11InputSources::selectGroup(int group) {
  if (!XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group))) return false;
  XkbStateRec state{};
  // The server's word that the group is in force now.
  return XkbGetState(display_, XkbUseCoreKbd, &state) == Success && state.group == group;
}

bool X11InputSources::selectSourceId(const std::string& id) {
  const std::vector<InputSourceEntry> entries = list();
  for (size_t group = 0; group < entries.size(); ++group) {
    if (entries[group].id == id) return selectGroup(static_cast<int>(group));
  }
  return false;
}

void X11InputSources::selectNext() {
  const std::string next = NextSourceId(list());
  if (!next.empty()) selectSourceId(next);
}

void X11InputSources::setChangeHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  handler_ = std::move(handler);
}

bool X11InputSources::startWatch(const std::string& displayName) {
  Display* display = orvan::internal::OpenX11Connection(displayName);
  if (display == nullptr) return false;
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &eventBase, &errorBase, &major, &minor)) {
    orvan::internal::CloseX11Connection(display);
    return false;
  }
  // The locked or effective group moves on a switch; a new keymap or new
  // group names change the list itself.
  XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
  const unsigned long listMask = XkbNewKeyboardNotifyMask | XkbNamesNotifyMask;
  XkbSelectEvents(display, XkbUseCoreKbd, listMask, listMask);
  XSync(display, False);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    orvan::internal::CloseX11Connection(display);
    return false;
  }
  try {
    watcher_ = std::thread(&X11InputSources::watch, this, display, eventBase);
  } catch (const std::system_error&) {
    // No thread to be had (the machine's limit of tasks).
    orvan::internal::CloseX11Connection(display);
    return false;
  }
  return true;
}

void X11InputSources::watch(Display* display, int eventBase) {
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    bool changed = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == eventBase) changed = true;
    }
    if (orvan::internal::X11ConnectionLost(display)) {
      std::fprintf(stderr, "[输入法] 与 X 服务器的连接已断开,键盘布局监视停止\n");
      break;
    }
    if (changed) {
      std::lock_guard<std::mutex> lock(handlerLock_);
      if (handler_) handler_();
    }
    if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  orvan::internal::CloseX11Connection(display);
}

}  // namespace kestov
