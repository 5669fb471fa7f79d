#include "session/dialogs/atspi_system_dialogs.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atspi/atspi.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/trusted_executable.h"

namespace kestov {
namespace {

// What one object in a dialog's tree may hold at most: a walk stays bounded
// however large a window another program shows.
constexpr int kMaxChildren = 400;
constexpr int kMaxApplications = 400;

struct GErrorGuard {
  GError* error = nullptr;
  ~GErrorGuard() {
    if (error) g_error_free(error);
  }
  GError** out() {
    if (error) g_clear_error(&error);
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

std::string TakeString(gchar* text) {
  std::string value = text ? text : "";
  g_free(text);
  return value;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The name of the program a process runs: its executable's file name, else
// the kernel's name for it.
std::string ProgramOf(unsigned pid) {
  if (pid == 0) return {};
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    // An executable replaced on disk meanwhile.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return ReadFirstLine("/proc/" + std::to_string(pid) + "/comm");
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

DialogNodeKind KindOfRole(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
      return DialogNodeKind::kWindow;
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return DialogNodeKind::kDialogWindow;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
      return DialogNodeKind::kStaticText;
    case ATSPI_ROLE_PUSH_BUTTON:
      return DialogNodeKind::kButton;
    case ATSPI_ROLE_PASSWORD_TEXT:
      return DialogNodeKind::kSecureField;
    default:
      return DialogNodeKind::kOther;
  }
}

bool Shown(AtspiAccessible* object) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  if (!states) return false;
  const bool shown = atspi_state_set_contains(states, ATSPI_STATE_VISIBLE) ||
                     atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  const bool defunct = atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
  g_object_unref(states);
  return shown && !defunct;
}

// One method call with a time-out on a private connection; the reply's
// first string argument when `out` is given.
bool CallBus(DBusConnection* connection, DBusMessage* call, int timeoutMs, std::string* out, std::string* reason) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, timeoutMs, &error);
  dbus_message_unref(call);
  if (!reply) {
    *reason = error.message ? error.message : "no reply";
    dbus_error_free(&error);
    return false;
  }
  bool ok = true;
  if (out) {
    const char* value = nullptr;
    ok = dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID) && value;
    if (ok) *out = value;
    if (!ok) *reason = "unexpected reply";
    dbus_error_free(&error);
  }
  dbus_message_unref(reply);
  return ok;
}

// The bus library waits for a server's greeting without a time-out: a server
// that accepts and never answers would hold the walk forever. So a unix
// socket bus is first greeted here, and must answer within `timeoutMs`.
// Other transports are left to the bus library.
bool GreetingAnswered(const std::string& address, int timeoutMs, std::string* reason) {
  const std::string first = address.substr(0, address.find(';'));
  if (first.compare(0, 5, "unix:") != 0) return true;
  std::string path;
  bool abstract = false;
  size_t start = 5;
  while (start <= first.size()) {
    const size_t comma = first.find(',', start);
    const std::string pair = first.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string value;
    const size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      // Values escape bytes as %XX.
      const std::string raw = pair.substr(equals + 1);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          value += static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          value += raw[i];
        }
      }
      const std::string key = pair.substr(0, equals);
      if (key == "path") path = value;
      if (key == "abstract") {
        path = value;
        abstract = true;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (path.empty()) return true;
  sockaddr_un socketAddress{};
  socketAddress.sun_family = AF_UNIX;
  if (path.size() + (abstract ? 1 : 0) >= sizeof socketAddress.sun_path) {
    *reason = "bus address too long";
    return false;
  }
  std::memcpy(socketAddress.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  // A path with its closing zero byte; an abstract name after its leading one.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reason = "no socket";
    return false;
  }
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&socketAddress), length) != 0) {
    *reason = std::string("cannot connect: ") + std::strerror(errno);
  } else {
    const std::string greeting = std::string(1, '\0') + "AUTH\r\n";
    if (send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(greeting.size())) {
      pollfd wait{fd, POLLIN, 0};
      char reply[64];
      answered = poll(&wait, 1, timeoutMs) == 1 && recv(fd, reply, sizeof reply, 0) > 0;
    }
    if (!answered) *reason = "the bus did not answer";
  }
  close(fd);
  return answered;
}

DBusConnection* OpenBus(const std::string& address, int timeoutMs, std::string* reason) {
  if (!GreetingAnswered(address, timeoutMs, reason)) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (!connection) {
    *reason = error.message ? error.message : "cannot connect";
    dbus_error_free(&error);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  DBusMessage* hello = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "Hello");
  if (!CallBus(connection, hello, timeoutMs, nullptr, reason)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return nullptr;
  }
  return connection;
}

void CloseBus(DBusConnection* connection) {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

// Whether the accessibility bus answers, asked with time-outs before
// libatspi (whose own calls would wait the bus library's default 25 s).
bool AccessibilityBusAnswers(int callTimeoutMs, int startTimeoutMs, std::string* reason) {
  std::string address;
  if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct && *direct) {
    address = direct;
  } else {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session) {
      *reason = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
      return false;
    }
    std::string why;
    DBusConnection* bus = OpenBus(session, callTimeoutMs, &why);
    if (!bus) {
      *reason = "session bus: " + why;
      return false;
    }
    DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    const bool ok = CallBus(bus, call, startTimeoutMs, &address, &why);
    CloseBus(bus);
    if (!ok || address.empty()) {
      *reason = "no accessibility bus launcher: " + why;
      return false;
    }
  }
  std::string why;
  DBusConnection* a11y = OpenBus(address, callTimeoutMs, &why);
  if (!a11y) {
    *reason = "accessibility bus: " + why;
    return false;
  }
  CloseBus(a11y);
  return true;
}

}  // namespace

struct AtspiSystemDialogs::Context {
  GMainContext* main = nullptr;
  ~Context() {
    if (main) g_main_context_unref(main);
  }
};

// A dialog met in a walk, with references to the objects a press needs.
struct AtspiSystemDialogs::Found {
  DialogEntry entry;
  DialogAgent agent;
  unsigned pid = 0;
  // The system's executable the agent ran at the walk (empty: not one), and
  // its start time (with the pid, the process).
  std::string installedProgram;
  uint64_t startTime = 0;
  std::vector<AtspiAccessible*> buttons;
  AtspiAccessible* secureField = nullptr;
  ~Found() {
    for (AtspiAccessible* button : buttons) g_object_unref(button);
    if (secureField) g_object_unref(secureField);
  }
};

AtspiSystemDialogs::AtspiSystemDialogs(Options options)
    : options_(std::move(options)), context_(std::make_unique<Context>()) {}

AtspiSystemDialogs::~AtspiSystemDialogs() {
  // libatspi stays up for the process (it cannot be started twice); its
  // connection is moved off our context before that goes.
  if (started_) atspi_set_main_context(nullptr);
}

bool AtspiSystemDialogs::connected(std::string* reason) {
  if (broken_) {
    *reason = "the accessibility library could not reach the bus";
    return false;
  }
  if (started_) return true;
  const int callMs = static_cast<int>(options_.callTimeoutSeconds * 1000);
  const int startMs = static_cast<int>(options_.busStartSeconds * 1000);
  if (!AccessibilityBusAnswers(callMs, startMs, reason)) return false;
  const int result = atspi_init();
  if (result != 0 && result != 1) {
    // libatspi counts itself started even then, without a bus: never again.
    broken_ = true;
    *reason = "the accessibility library could not reach the bus";
    return false;
  }
  started_ = true;
  context_->main = g_main_context_new();
  atspi_set_main_context(context_->main);
  atspi_set_timeout(callMs, startMs);
  return true;
}

std::optional<std::string> AtspiSystemDialogs::installedProgramOf(unsigned pid) const {
  if (options_.systemProgramOf) return options_.systemProgramOf(pid);
  return SystemProgramOf(static_cast<pid_t>(pid));
}

ProcessIntegrity AtspiSystemDialogs::integrityOf(unsigned pid) const {
  if (options_.processIntegrity) return options_.processIntegrity(pid);
  return CheckProcessIntegrity(static_cast<pid_t>(pid), getuid());
}

void AtspiSystemDialogs::checkThread() {
  if (thread_ == std::thread::id()) thread_ = std::this_thread::get_id();
  assert(thread_ == std::this_thread::get_id() && "AtspiSystemDialogs used from two threads");
}

void AtspiSystemDialogs::drain() {
  if (!context_->main) return;
  // Bounded: a flood of bus signals cannot keep the scan here.
  for (int i = 0; i < 10000 && g_main_context_iteration(context_->main, FALSE); ++i) {
  }
}

std::vector<std::unique_ptr<AtspiSystemDialogs::Found>> AtspiSystemDialogs::walk() {
  std::vector<std::unique_ptr<Found>> found;
  drain();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return found;
  atspi_accessible_clear_cache(desktop);
  GErrorGuard err;
  const int applications = std::min(atspi_accessible_get_child_count(desktop, err.out()), kMaxApplications);
  const unsigned ownPid = static_cast<unsigned>(getpid());
  DialogIdCounter counter;

  // Texts, buttons and the first secure field below `node`, at most
  // kDialogWalkDepth levels down.
  std::function<void(AtspiAccessible*, int, std::vector<std::string>&, Found&)> collect =
      [&](AtspiAccessible* node, int depth, std::vector<std::string>& texts, Found& dialog) {
        if (depth > kDialogWalkDepth) return;
        GErrorGuard e;
        const int children = std::min(atspi_accessible_get_child_count(node, e.out()), kMaxChildren);
        for (int i = 0; i < children; ++i) {
          AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, e.out());
          if (!child) continue;
          const DialogNodeKind kind = KindOfRole(atspi_accessible_get_role(child, e.out()));
          if (kind == DialogNodeKind::kStaticText) {
            const std::string text = TakeString(atspi_accessible_get_name(child, e.out()));
            if (!text.empty()) texts.push_back(text);
          } else if (kind == DialogNodeKind::kButton) {
            std::string title = TakeString(atspi_accessible_get_name(child, e.out()));
            if (title.empty()) title = TakeString(atspi_accessible_get_description(child, e.out()));
            if (!title.empty()) {
              dialog.entry.buttons.push_back(title);
              dialog.buttons.push_back(static_cast<AtspiAccessible*>(g_object_ref(child)));
            }
          } else if (kind == DialogNodeKind::kSecureField && !dialog.secureField) {
            dialog.secureField = static_cast<AtspiAccessible*>(g_object_ref(child));
          }
          collect(child, depth + 1, texts, dialog);
          g_object_unref(child);
        }
      };

  auto addDialog = [&](AtspiAccessible* window, unsigned pid, const DialogAgent& agent, const std::string& app,
                       const std::optional<std::string>& installed) {
    auto dialog = std::make_unique<Found>();
    dialog->agent = agent;
    dialog->pid = pid;
    dialog->installedProgram = installed.value_or(std::string());
    dialog->startTime = ProcessStartTime(static_cast<pid_t>(pid)).value_or(0);
    std::vector<std::string> texts;
    collect(window, 1, texts, *dialog);
    if (dialog->buttons.empty()) return;
    dialog->entry.app = app;
    dialog->entry.text = JoinDialogTexts(texts);
    // Only an agent that asks for the login password offers the fill.
    dialog->entry.password = dialog->secureField != nullptr && agent.asksLoginPassword;
    dialog->entry.id =
        counter.next(DialogPidHash(static_cast<int>(pid), dialog->entry.text, dialog->entry.buttons));
    found.push_back(std::move(dialog));
  };

  for (int a = 0; a < applications; ++a) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, err.out());
    if (!app) continue;
    const unsigned pid = atspi_accessible_get_process_id(app, err.out());
    if (err.failed() || pid == 0) {
      g_object_unref(app);
      continue;
    }
    // The pid comes from the bus (the peer's credentials), not from the
    // application; what it runs is read here.
    const std::optional<std::string> installed = installedProgramOf(pid);
    const std::string program = installed ? BaseNameOf(*installed) : ProgramOf(pid);
    DialogAgent agent = ClassifyDialogAgent(program, pid == ownPid, installed.has_value(), options_.extraAgents);
    // A system agent started by another program of the user (a loader
    // variable, a tracer, foreign code) is that program's: listed, not
    // offered the fill. Asked only of agents that could get the password.
    if (agent.asksLoginPassword && !integrityOf(pid).intact) agent.asksLoginPassword = false;
    if (!agent.examined) {
      g_object_unref(app);
      continue;
    }
    // What the walk reads of a dialog must be what it shows now.
    atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
    std::string name = TakeString(atspi_accessible_get_name(app, err.out()));
    if (name.empty()) name = program;
    const int windows = std::min(atspi_accessible_get_child_count(app, err.out()), kMaxChildren);
    for (int w = 0; w < windows; ++w) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, err.out());
      if (!window) continue;
      if (Shown(window)) {
        const DialogNodeKind kind = KindOfRole(atspi_accessible_get_role(window, err.out()));
        if (DialogWindowCounts(agent, kind)) {
          addDialog(window, pid, agent, name, installed);
        } else if (agent.ownProgram && kind == DialogNodeKind::kWindow) {
          // This program's sheets: dialogs inside its ordinary windows.
          const int children = std::min(atspi_accessible_get_child_count(window, err.out()), kMaxChildren);
          for (int c = 0; c < children; ++c) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(window, c, err.out());
            if (!child) continue;
            if (KindOfRole(atspi_accessible_get_role(child, err.out())) == DialogNodeKind::kDialogWindow &&
                Shown(child))
              addDialog(child, pid, agent, name, installed);
            g_object_unref(child);
          }
        }
      }
      g_object_unref(window);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

DialogScan AtspiSystemDialogs::scan() {
  checkThread();
  DialogScan result;
  if (!connected(&result.unavailableReason)) {
    result.available = false;
    return result;
  }
  for (auto& dialog : walk()) result.dialogs.push_back(dialog->entry);
  drain();
  return result;
}

DialogPress AtspiSystemDialogs::press(const std::string& id, long index, const std::string* password) {
  checkThread();
  DialogPress result;
  std::string reason;
  if (!connected(&reason)) {
    result.error = std::string(kDialogGone);
    return result;
  }
  const std::vector<std::unique_ptr<Found>> dialogs = walk();
  std::vector<std::string> ids;
  for (const auto& dialog : dialogs) ids.push_back(dialog->entry.id);
  const int target = FindDialogForPress(ids, id, password != nullptr);
  if (target < 0) {
    result.error = std::string(kDialogGone);
    return result;
  }
  Found& dialog = *dialogs[static_cast<size_t>(target)];
  result.app = dialog.entry.app;
  if (index < 0 || index >= static_cast<long>(dialog.buttons.size())) {
    result.error = std::string(kDialogFailed);
    return result;
  }
  result.button = dialog.entry.buttons[static_cast<size_t>(index)];
  GErrorGuard err;
  if (password && !password->empty() && dialog.secureField && !IsRefusingButton(result.button)) {
    // The login password goes only to an agent that asks for it, and the
    // button is pressed only once the field holds all of it.
    // The agent is asked again what it runs: the same process of the same
    // system program as at the walk, and still its own, or no fill.
    const std::optional<std::string> installed = installedProgramOf(dialog.pid);
    const std::optional<uint64_t> started = ProcessStartTime(static_cast<pid_t>(dialog.pid));
    std::string refusal;
    if (!dialog.agent.asksLoginPassword) {
      refusal = "the program does not ask for the login password";
    } else if (!installed || *installed != dialog.installedProgram || !started || *started != dialog.startTime) {
      refusal = "the program is not the one listed";
    } else if (const ProcessIntegrity integrity = integrityOf(dialog.pid); !integrity.intact) {
      refusal = "the program is not its own: " + integrity.doubt;
    }
    if (!refusal.empty()) {
      result.error = std::string(kDialogFailed);
      result.status = -1;
      result.refusal = refusal;
      return result;
    }
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(dialog.secureField);
    bool filled = editable && atspi_editable_text_set_text_contents(editable, password->c_str(), err.out());
    if (editable) g_object_unref(editable);
    if (filled) {
      AtspiText* text = atspi_accessible_get_text_iface(dialog.secureField);
      const long count = text ? atspi_text_get_character_count(text, err.out()) : -1;
      if (text) g_object_unref(text);
      const long codePoints = g_utf8_strlen(password->c_str(), static_cast<gssize>(password->size()));
      long utf16 = 0;
      for (const char* p = password->c_str(); *p; p = g_utf8_next_char(p)) utf16 += g_utf8_get_char(p) > 0xffff ? 2 : 1;
      filled = count == codePoints || count == utf16;
    }
    // Before the press sends it on: the same process, still its own; else
    // the field is emptied and nothing is pressed.
    if (filled) {
      const ProcessIntegrity integrity = integrityOf(dialog.pid);
      if (!integrity.intact || ProcessStartTime(static_cast<pid_t>(dialog.pid)) != started) {
        result.refusal = integrity.intact ? "the program is not the one listed"
                                          : "the program is not its own: " + integrity.doubt;
        AtspiEditableText* clear = atspi_accessible_get_editable_text_iface(dialog.secureField);
        if (clear) {
          atspi_editable_text_set_text_contents(clear, "", err.out());
          g_object_unref(clear);
        }
        filled = false;
      }
    }
    if (!filled) {
      result.error = std::string(kDialogFailed);
      result.status = -1;
      return result;
    }
    result.filled = true;
  }
  AtspiAccessible* button = dialog.buttons[static_cast<size_t>(index)];
  AtspiAction* action = atspi_accessible_get_action_iface(button);
  if (!action) {
    result.error = std::string(kDialogFailed);
    result.status = -1;
    return result;
  }
  // The button's own press action ("press" or "click" as the toolkit names
  // it), else its first.
  int chosen = 0;
  const int actions = atspi_action_get_n_actions(action, err.out());
  for (int i = 0; i < actions; ++i) {
    const std::string name = TakeString(atspi_action_get_action_name(action, i, err.out()));
    if (g_ascii_strcasecmp(name.c_str(), "press") == 0 || g_ascii_strcasecmp(name.c_str(), "click") == 0) {
      chosen = i;
      break;
    }
  }
  const bool pressed = atspi_action_do_action(action, chosen, err.out()) && !err.failed();
  g_object_unref(action);
  result.status = pressed ? 0 : -1;
  if (!pressed) result.error = std::string(kDialogFailed);
  drain();
  return result;
}

}  // namespace kestov
