// Sleep prevention on Linux: a systemd-logind "block" inhibitor lock taken
// over the system bus. logind holds the lock while we keep the file
// descriptor it hands back; closing it releases the lock. Where no system bus
// or no logind answers, a recording stand-in takes over for the rest of the
// process, after one warning.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "platform/sleep_prevention.h"

namespace orvan::internal {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kInhibitWhat = "idle:sleep";
constexpr const char* kInhibitWho = "OrvanetSDK";
constexpr const char* kInhibitMode = "block";
// Sleep prevention runs on the engine's control queue: a hung bus must not
// hold it for long.
constexpr int kBusTimeoutMs = 2000;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

// GLib's code of `error`; never 0, which means success to our callers.
int ErrorCode(const GError* error) { return error && error->code != 0 ? error->code : -1; }

// Errors that mean logind is not there to answer, as opposed to refusing.
bool MeansNoLogind(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_TIMED_OUT;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

struct InhibitResult {
  int fd = -1;
  int error = 0;
  bool noLogind = false;
};

InhibitResult Inhibit(const std::string& why) {
  InhibitResult result;
  GError* raw = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (!address) {
    ErrorPtr error(raw);
    return {-1, ErrorCode(error.get()), true};
  }
  // A connection of our own: the shared system-bus connection would end the
  // process if the bus went away.
  ObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  g_free(address);
  if (!bus) {
    ErrorPtr error(raw);
    return {-1, ErrorCode(error.get()), true};
  }

  gchar* validWhy = g_utf8_make_valid(why.c_str(), static_cast<gssize>(why.size()));
  GUnixFDList* fdList = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), kLogindService, kLogindPath, kLogindManager, "Inhibit",
      g_variant_new("(ssss)", kInhibitWhat, kInhibitWho, validWhy, kInhibitMode),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &fdList, nullptr,
      &raw);
  g_free(validWhy);
  if (!reply) {
    ErrorPtr error(raw);
    result = {-1, ErrorCode(error.get()), MeansNoLogind(error.get())};
  } else {
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    g_variant_unref(reply);
    result.fd = fdList ? g_unix_fd_list_get(fdList, handle, &raw) : -1;
    if (result.fd < 0) {
      ErrorPtr error(raw);
      result.error = ErrorCode(error.get());
    }
  }
  if (fdList) g_object_unref(fdList);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return result;
}

class LogindSleepAssertionBackend : public ISleepAssertionBackend {
 public:
  ~LogindSleepAssertionBackend() override {
    for (const auto& [id, fd] : locks_) close(fd);
  }

  int take(const std::string& name, uint32_t& id) override {
    if (standIn_) return standIn_->take(name, id);
    const InhibitResult result = Inhibit(name);
    if (result.fd >= 0) {
      id = nextId_++;
      locks_[id] = result.fd;
      return 0;
    }
    if (!result.noLogind) return result.error;
    LogSleepAssertionFailure(result.error);
    standIn_ = std::make_unique<RecordingSleepAssertionBackend>();
    return standIn_->take(name, id);
  }

  void release(uint32_t id) override {
    auto lock = locks_.find(id);
    if (lock != locks_.end()) {
      close(lock->second);
      locks_.erase(lock);
    } else if (standIn_) {
      standIn_->release(id);
    }
  }

 private:
  std::map<uint32_t, int> locks_;  // id -> inhibitor file descriptor
  uint32_t nextId_ = 1;
  std::unique_ptr<RecordingSleepAssertionBackend> standIn_;
};

}  // namespace

std::unique_ptr<ISleepAssertionBackend> CreatePlatformSleepAssertionBackend() {
  return std::make_unique<LogindSleepAssertionBackend>();
}

}  // namespace orvan::internal
