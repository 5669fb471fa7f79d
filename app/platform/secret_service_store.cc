#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "secret_store.h"

namespace kestov {
namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

const SecretSchema* AppSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.orvan.kestovvexi.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Whether the session bus has a Secret Service, running or activatable. Asked
// without autolaunching a bus: no address means no service.
bool SecretServiceAnswers() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool found = false;
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    bool has_owner = std::string(method) == "NameHasOwner";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        has_owner ? g_variant_new("(s)", kSecretServiceName) : nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      continue;
    }
    if (has_owner) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      found = owned;
    } else {
      GVariantIter* names = nullptr;
      const char* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      while (g_variant_iter_next(names, "&s", &name))
        if (std::string(name) == kSecretServiceName) found = true;
      g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    if (found) break;
  }
  g_object_unref(bus);
  return found;
}

class SecretServiceStoreImpl : public ISecretStore {
 public:
  std::string backendName() const override { return "secret-service"; }

  std::optional<std::string> secret(const std::string& name) const override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(AppSchema(), nullptr, &error, "name",
                                               name.c_str(), nullptr);
    g_clear_error(&error);
    if (!value) return std::nullopt;
    std::string result(value);
    secret_password_free(value);
    return result;
  }

  bool setSecret(const std::string& name, const std::string& value) override {
    GError* error = nullptr;
    std::string label = "KestovVexi " + name;
    gboolean ok = secret_password_store_sync(AppSchema(), SECRET_COLLECTION_DEFAULT,
                                             label.c_str(), value.c_str(), nullptr, &error,
                                             "name", name.c_str(), nullptr);
    g_clear_error(&error);
    return ok;
  }

  bool removeSecret(const std::string& name) override {
    GError* error = nullptr;
    secret_password_clear_sync(AppSchema(), nullptr, &error, "name", name.c_str(), nullptr);
    bool ok = error == nullptr;
    g_clear_error(&error);
    return ok;
  }
};

}  // namespace

std::unique_ptr<ISecretStore> CreateSecretServiceStore() {
  if (!SecretServiceAnswers()) return nullptr;
  return std::make_unique<SecretServiceStoreImpl>();
}

}  // namespace kestov
