#include "account_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvan::internal {

// One prepared statement; binds by position from 1, steps, reads columns.
// A failing SQLite call throws: the caller's request answers 500.
class AccountStore::Statement {
 public:
  // Borrows `cached` (reset when done) unless it is in use, else prepares its own.
  Statement(sqlite3* db, const char* sql, CachedStatement* cached) : db_(db) {
    if (cached && !cached->inUse) {
      if (!cached->stmt && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached->stmt, nullptr) != SQLITE_OK) {
        fail();
      }
      cached_ = cached;
      cached_->inUse = true;
      stmt_ = cached->stmt;
    } else if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      fail();
    }
  }
  ~Statement() {
    if (cached_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->inUse = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), cached_(other.cached_), next_(other.next_) {
    other.stmt_ = nullptr;
    other.cached_ = nullptr;
  }

  Statement& bind(const std::string& text) {
    check(sqlite3_bind_text(stmt_, ++next_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int64_t value) {
    check(sqlite3_bind_int64(stmt_, ++next_, value));
    return *this;
  }
  Statement& blob(const std::string& bytes) {
    check(sqlite3_bind_blob(stmt_, ++next_, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is there.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  // Runs a statement without rows; false on a constraint violation.
  bool run() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return false;
    fail();
    return false;
  }
  std::string text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, column)) : std::string();
  }
  std::string bytes(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, column)) : std::string();
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() { throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  CachedStatement* cached_ = nullptr;
  int next_ = 0;
};

namespace {

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  pair_key TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  refresh_digest TEXT NOT NULL UNIQUE,
  access_digest TEXT NOT NULL UNIQUE, access_expires INTEGER NOT NULL,
  refresh_expires INTEGER NOT NULL, client_device_id TEXT NOT NULL);
-- Refresh tokens rotated away, kept while their session lives: one coming
-- back means a copy is loose.
CREATE TABLE IF NOT EXISTS retired_refresh (
  digest TEXT PRIMARY KEY, session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS tickets (
  digest TEXT PRIMARY KEY, email TEXT NOT NULL, purpose TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS device_codes (install_id TEXT PRIMARY KEY, code TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY, install_id TEXT NOT NULL DEFAULT '', owner_id INTEGER,
  name TEXT NOT NULL DEFAULT '', platform TEXT NOT NULL DEFAULT '', preview BLOB,
  preview_at INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS devices_owner ON devices(owner_id);
CREATE TABLE IF NOT EXISTS saved_devices (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, device_id TEXT NOT NULL,
  name TEXT NOT NULL, platform TEXT NOT NULL, PRIMARY KEY (user_id, device_id));
)sql";

// A step of its own, run after the base schema: databases made before device
// keys existed gain the table, and their devices get the key of their host's
// next proven claim.
constexpr const char* kDeviceKeySchema = R"sql(
CREATE TABLE IF NOT EXISTS device_keys (
  device_id TEXT PRIMARY KEY, public_key BLOB NOT NULL UNIQUE, bound_at INTEGER NOT NULL);
)sql";

// Verification codes belong to the source (client address, an IPv6 /64) that
// asked for them, and so do the limits on asking and guessing: whoever asks
// and guesses from elsewhere neither replaces nor spends the owner's code.
// The codes of databases made before are dropped (they live ten minutes);
// what one e-mail used over the day, whatever the source, stays a total to
// watch, no longer a limit.
constexpr const char* kSourceCodeSchema = R"sql(
DROP TABLE IF EXISTS codes;
CREATE TABLE IF NOT EXISTS source_codes (
  email TEXT NOT NULL, purpose TEXT NOT NULL, source TEXT NOT NULL, code_digest TEXT NOT NULL,
  expires INTEGER NOT NULL, sent_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (email, purpose, source));
-- What one source used of its codes and tries for one e-mail since
-- day_start, across codes and purposes; source '' holds the e-mail's total.
DROP TABLE IF EXISTS code_quota;
CREATE TABLE IF NOT EXISTS source_code_quota (
  email TEXT NOT NULL, source TEXT NOT NULL, day_start INTEGER NOT NULL, sent INTEGER NOT NULL DEFAULT 0,
  tries INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (email, source));
)sql";

}  // namespace

std::unique_ptr<AccountStore> AccountStore::Open(const std::string& path, std::string* error) {
  // Created user-only before SQLite sees it: it holds password hashes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<AccountStore> store(new AccountStore(db));
  try {
    store->exec(kSchema);
    store->exec(kDeviceKeySchema);
    store->exec(kSourceCodeSchema);
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return nullptr;
  }
  return store;
}

AccountStore::~AccountStore() {
  for (auto& [sql, cached] : statements_) sqlite3_finalize(cached.stmt);
  sqlite3_close(db_);
}

AccountStore::Statement AccountStore::prepare(const char* sql) { return Statement(db_, sql, &statements_[sql]); }

void AccountStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "error";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

namespace {
std::optional<UserRecord> UserRow(AccountStore::Statement& s) {
  if (!s.step()) return std::nullopt;
  UserRecord user;
  user.id = s.integer(0);
  user.email = s.text(1);
  user.passwordHash = s.text(2);
  user.pairKey = s.text(3);
  user.disabled = s.integer(4) != 0;
  return user;
}
}  // namespace

std::optional<UserRecord> AccountStore::userByEmail(const std::string& email) {
  Statement s = prepare("SELECT id, email, password_hash, pair_key, disabled FROM users WHERE email = ?");
  s.bind(email);
  return UserRow(s);
}

std::optional<UserRecord> AccountStore::userById(int64_t id) {
  Statement s = prepare("SELECT id, email, password_hash, pair_key, disabled FROM users WHERE id = ?");
  s.bind(id);
  return UserRow(s);
}

std::optional<int64_t> AccountStore::addUser(const std::string& email, const std::string& passwordHash,
                                             const std::string& pairKey, int64_t now) {
  Statement s = prepare("INSERT INTO users (email, password_hash, pair_key, created) VALUES (?, ?, ?, ?)");
  s.bind(email).bind(passwordHash).bind(pairKey).bind(now);
  if (!s.run()) return std::nullopt;
  return sqlite3_last_insert_rowid(db_);
}

void AccountStore::setPassword(int64_t userId, const std::string& passwordHash) {
  prepare("UPDATE users SET password_hash = ? WHERE id = ?").bind(passwordHash).bind(userId).run();
}

int64_t AccountStore::addSession(int64_t userId, const std::string& refreshDigest, const std::string& accessDigest,
                                 int64_t accessExpires, int64_t refreshExpires, const std::string& clientDeviceId) {
  Statement s = prepare(
      "INSERT INTO sessions (user_id, refresh_digest, access_digest, access_expires, refresh_expires, "
      "client_device_id) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(userId).bind(refreshDigest).bind(accessDigest).bind(accessExpires).bind(refreshExpires).bind(clientDeviceId);
  if (!s.run()) throw std::runtime_error("session token collision");
  return sqlite3_last_insert_rowid(db_);
}

namespace {
std::optional<SessionRecord> SessionRow(AccountStore::Statement& s) {
  if (!s.step()) return std::nullopt;
  SessionRecord session;
  session.id = s.integer(0);
  session.userId = s.integer(1);
  session.accessExpires = s.integer(2);
  session.clientDeviceId = s.text(3);
  return session;
}
}  // namespace

std::optional<SessionRecord> AccountStore::sessionByAccess(const std::string& accessDigest, int64_t now) {
  Statement s = prepare(
      "SELECT id, user_id, access_expires, client_device_id FROM sessions "
      "WHERE access_digest = ? AND access_expires > ? AND refresh_expires > ?");
  s.bind(accessDigest).bind(now).bind(now);
  return SessionRow(s);
}

std::optional<SessionRecord> AccountStore::sessionByRefresh(const std::string& refreshDigest, int64_t now,
                                                            bool* reused) {
  *reused = false;
  Statement s = prepare(
      "SELECT id, user_id, access_expires, client_device_id FROM sessions "
      "WHERE refresh_digest = ? AND refresh_expires > ?");
  s.bind(refreshDigest).bind(now);
  if (std::optional<SessionRecord> found = SessionRow(s)) return found;
  Statement old = prepare(
      "SELECT s.id, s.user_id, s.access_expires, s.client_device_id FROM retired_refresh r "
      "JOIN sessions s ON s.id = r.session_id WHERE r.digest = ?");
  old.bind(refreshDigest);
  std::optional<SessionRecord> rotated = SessionRow(old);
  *reused = rotated.has_value();
  return rotated;
}

void AccountStore::rotateSession(int64_t sessionId, const std::string& oldRefreshDigest,
                                 const std::string& refreshDigest, const std::string& accessDigest,
                                 int64_t accessExpires, int64_t refreshExpires) {
  Statement s = prepare(
      "UPDATE sessions SET refresh_digest = ?, access_digest = ?, access_expires = ?, refresh_expires = ? "
      "WHERE id = ?");
  s.bind(refreshDigest).bind(accessDigest).bind(accessExpires).bind(refreshExpires).bind(
      sessionId);
  if (!s.run()) throw std::runtime_error("session token collision");
  prepare("INSERT OR IGNORE INTO retired_refresh (digest, session_id) VALUES (?, ?)").bind(oldRefreshDigest).bind(sessionId).run();
}

void AccountStore::deleteSession(int64_t sessionId) {
  prepare("DELETE FROM sessions WHERE id = ?").bind(sessionId).run();
}

std::vector<int64_t> AccountStore::deleteUserSessions(int64_t userId) {
  std::vector<int64_t> ids;
  Statement s = prepare("SELECT id FROM sessions WHERE user_id = ?");
  s.bind(userId);
  while (s.step()) ids.push_back(s.integer(0));
  prepare("DELETE FROM sessions WHERE user_id = ?").bind(userId).run();
  return ids;
}

std::optional<int64_t> AccountStore::codeSentAt(const std::string& email, const std::string& purpose,
                                               const std::string& source) {
  Statement s = prepare("SELECT sent_at FROM source_codes WHERE email = ? AND purpose = ? AND source = ?");
  s.bind(email).bind(purpose).bind(source);
  if (!s.step()) return std::nullopt;
  return s.integer(0);
}

void AccountStore::putCode(const std::string& email, const std::string& purpose, const std::string& source,
                           const std::string& codeDigest, int64_t expires, int64_t now) {
  prepare("INSERT OR REPLACE INTO source_codes (email, purpose, source, code_digest, expires, sent_at, attempts) "
          "VALUES (?, ?, ?, ?, ?, ?, 0)")
      .bind(email)
      .bind(purpose)
      .bind(source)
      .bind(codeDigest)
      .bind(expires)
      .bind(now)
      .run();
}

namespace {
constexpr int64_t kQuotaDaySeconds = 24 * 3600;
}  // namespace

AccountStore::CodeQuota AccountStore::codeQuota(const std::string& email, const std::string& source, int64_t now) {
  Statement s = prepare("SELECT day_start, sent, tries FROM source_code_quota WHERE email = ? AND source = ?");
  s.bind(email).bind(source);
  if (!s.step() || now - s.integer(0) >= kQuotaDaySeconds) return {};
  return {s.integer(1), s.integer(2)};
}

void AccountStore::countCodeUse(const std::string& email, const std::string& source, int64_t now, int64_t sent,
                                int64_t tries) {
  // A day that has passed starts over at this use.
  for (const std::string& key : {source, std::string()}) {
    prepare("INSERT INTO source_code_quota (email, source, day_start, sent, tries) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(email, source) DO UPDATE SET "
            "sent = CASE WHEN ? - day_start >= ? THEN excluded.sent ELSE sent + excluded.sent END, "
            "tries = CASE WHEN ? - day_start >= ? THEN excluded.tries ELSE tries + excluded.tries END, "
            "day_start = CASE WHEN ? - day_start >= ? THEN excluded.day_start ELSE day_start END")
        .bind(email)
        .bind(key)
        .bind(now)
        .bind(sent)
        .bind(tries)
        .bind(now)
        .bind(kQuotaDaySeconds)
        .bind(now)
        .bind(kQuotaDaySeconds)
        .bind(now)
        .bind(kQuotaDaySeconds)
        .run();
  }
}

CodeCheck AccountStore::checkCode(const std::string& email, const std::string& purpose, const std::string& source,
                                  const std::string& codeDigest, int64_t now, int maxAttempts, int maxTriesPerDay) {
  if (codeQuota(email, source, now).tries >= maxTriesPerDay) return CodeCheck::kTooMany;
  Statement s = prepare(
      "SELECT code_digest, expires, attempts FROM source_codes WHERE email = ? AND purpose = ? AND source = ?");
  s.bind(email).bind(purpose).bind(source);
  if (!s.step() || s.integer(1) <= now || s.integer(2) >= maxAttempts) return CodeCheck::kNone;
  if (s.text(0) == codeDigest) {
    // The row stays, spent, so that the interval between codes still holds.
    prepare("UPDATE source_codes SET attempts = ? WHERE email = ? AND purpose = ? AND source = ?")
        .bind(static_cast<int64_t>(maxAttempts))
        .bind(email)
        .bind(purpose)
        .bind(source)
        .run();
    return CodeCheck::kOk;
  }
  prepare("UPDATE source_codes SET attempts = attempts + 1 WHERE email = ? AND purpose = ? AND source = ?")
      .bind(email)
      .bind(purpose)
      .bind(source)
      .run();
  countCodeUse(email, source, now, 0, 1);
  return CodeCheck::kWrong;
}

void AccountStore::putTicket(const std::string& ticketDigest, const std::string& email, const std::string& purpose,
                             int64_t expires) {
  prepare("INSERT INTO tickets (digest, email, purpose, expires) VALUES (?, ?, ?, ?)")
      .bind(ticketDigest)
      .bind(email)
      .bind(purpose)
      .bind(expires)
      .run();
}

bool AccountStore::ticketValid(const std::string& ticketDigest, const std::string& email, const std::string& purpose,
                               int64_t now) {
  Statement s = prepare("SELECT 1 FROM tickets WHERE digest = ? AND email = ? AND purpose = ? AND expires > ?");
  s.bind(ticketDigest).bind(email).bind(purpose).bind(now);
  return s.step();
}

bool AccountStore::takeTicket(const std::string& ticketDigest, const std::string& email, const std::string& purpose,
                              int64_t now) {
  Statement s = prepare("DELETE FROM tickets WHERE digest = ? AND email = ? AND purpose = ? AND expires > ?");
  s.bind(ticketDigest).bind(email).bind(purpose).bind(now);
  s.run();
  return sqlite3_changes(db_) == 1;
}

std::string AccountStore::claimDeviceCode(const std::string& installId, const std::function<std::string()>& newCode) {
  Statement s = prepare("SELECT code FROM device_codes WHERE install_id = ?");
  s.bind(installId);
  if (s.step()) return s.text(0);
  for (;;) {
    std::string code = newCode();
    // A code saved by hand as a device id is not handed to an install either.
    Statement taken = prepare("SELECT 1 FROM devices WHERE device_id = ?");
    taken.bind(code);
    if (taken.step()) continue;
    if (prepare("INSERT INTO device_codes (install_id, code) VALUES (?, ?)").bind(installId).bind(code).run()) {
      return code;
    }
  }
}

namespace {
constexpr const char* kDeviceColumns = "SELECT device_id, install_id, IFNULL(owner_id, 0), name, platform, preview_at FROM devices ";

DeviceRecord DeviceRow(const AccountStore::Statement& s) {
  DeviceRecord device;
  device.deviceId = s.text(0);
  device.installId = s.text(1);
  device.ownerId = s.integer(2);
  device.name = s.text(3);
  device.platform = s.text(4);
  device.previewAt = s.integer(5);
  return device;
}
}  // namespace

std::optional<DeviceRecord> AccountStore::device(const std::string& deviceId) {
  Statement s = prepare((std::string(kDeviceColumns) + "WHERE device_id = ?").c_str());
  s.bind(deviceId);
  if (!s.step()) return std::nullopt;
  return DeviceRow(s);
}

std::optional<DeviceRecord> AccountStore::deviceOfInstall(const std::string& installId, int64_t preferredOwner) {
  Statement s = prepare(
      (std::string(kDeviceColumns) + "WHERE install_id = ? ORDER BY IFNULL(owner_id = ?, 0) DESC, device_id LIMIT 1")
          .c_str());
  s.bind(installId).bind(preferredOwner);
  if (!s.step()) return std::nullopt;
  return DeviceRow(s);
}

void AccountStore::ownDevice(const std::string& deviceId, const std::string& installId, int64_t ownerId,
                             const std::string& name, const std::string& platform) {
  prepare("INSERT INTO devices (device_id, install_id, owner_id, name, platform) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(device_id) DO UPDATE SET install_id = excluded.install_id, owner_id = excluded.owner_id, "
          "name = excluded.name, platform = excluded.platform")
      .bind(deviceId)
      .bind(installId)
      .bind(ownerId)
      .bind(name)
      .bind(platform)
      .run();
}

void AccountStore::disownDevice(const std::string& deviceId) {
  prepare("UPDATE devices SET owner_id = NULL WHERE device_id = ?").bind(deviceId).run();
}

std::vector<DeviceRecord> AccountStore::ownedDevices(int64_t userId) {
  Statement s = prepare((std::string(kDeviceColumns) + "WHERE owner_id = ? ORDER BY device_id").c_str());
  s.bind(userId);
  std::vector<DeviceRecord> out;
  while (s.step()) out.push_back(DeviceRow(s));
  return out;
}

std::vector<DeviceRecord> AccountStore::savedDevices(int64_t userId) {
  Statement s = prepare(
      "SELECT s.device_id, s.name, s.platform FROM saved_devices s LEFT JOIN devices d ON d.device_id = s.device_id "
      "WHERE s.user_id = ? AND (d.owner_id IS NULL OR d.owner_id != s.user_id) ORDER BY s.device_id");
  s.bind(userId);
  std::vector<DeviceRecord> out;
  while (s.step()) {
    DeviceRecord device;
    device.deviceId = s.text(0);
    device.name = s.text(1);
    device.platform = s.text(2);
    out.push_back(std::move(device));
  }
  return out;
}

size_t AccountStore::savedCount(int64_t userId) {
  Statement s = prepare("SELECT COUNT(*) FROM saved_devices WHERE user_id = ?");
  s.bind(userId);
  return s.step() ? static_cast<size_t>(s.integer(0)) : 0;
}

void AccountStore::saveDevice(int64_t userId, const std::string& deviceId, const std::string& name,
                              const std::string& platform) {
  prepare("INSERT OR REPLACE INTO saved_devices (user_id, device_id, name, platform) VALUES (?, ?, ?, ?)")
      .bind(userId)
      .bind(deviceId)
      .bind(name)
      .bind(platform)
      .run();
}

void AccountStore::unsaveDevice(int64_t userId, const std::string& deviceId) {
  prepare("DELETE FROM saved_devices WHERE user_id = ? AND device_id = ?").bind(userId).bind(deviceId).run();
}

void AccountStore::renameDevice(const std::string& deviceId, const std::string& name, const std::string& platform) {
  prepare("UPDATE devices SET name = ?, platform = ? WHERE device_id = ?").bind(name).bind(platform).bind(deviceId).run();
}

void AccountStore::setPreview(const std::string& deviceId, const std::string& jpeg, int64_t stamp) {
  prepare("UPDATE devices SET preview = ?, preview_at = ? WHERE device_id = ?").blob(jpeg).bind(stamp).bind(deviceId).run();
}

std::optional<std::string> AccountStore::preview(const std::string& deviceId) {
  Statement s = prepare("SELECT preview FROM devices WHERE device_id = ? AND preview IS NOT NULL");
  s.bind(deviceId);
  if (!s.step()) return std::nullopt;
  return s.bytes(0);
}

std::optional<std::string> AccountStore::deviceKey(const std::string& deviceId) {
  Statement s = prepare("SELECT public_key FROM device_keys WHERE device_id = ?");
  s.bind(deviceId);
  if (!s.step()) return std::nullopt;
  return s.bytes(0);
}

std::optional<std::string> AccountStore::deviceOfKey(const std::string& publicKey) {
  Statement s = prepare("SELECT device_id FROM device_keys WHERE public_key = ?");
  s.blob(publicKey);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

bool AccountStore::bindDeviceKey(const std::string& deviceId, const std::string& publicKey, int64_t now) {
  return prepare("INSERT INTO device_keys (device_id, public_key, bound_at) VALUES (?, ?, ?)")
      .bind(deviceId)
      .blob(publicKey)
      .bind(now)
      .run();
}

void AccountStore::purgeExpired(int64_t now) {
  prepare("DELETE FROM tickets WHERE expires <= ?").bind(now).run();
  prepare("DELETE FROM sessions WHERE refresh_expires <= ?").bind(now).run();
  // Kept an hour past expiry: the interval between two codes still needs sent_at.
  prepare("DELETE FROM source_codes WHERE expires <= ?").bind(now - 3600).run();
  prepare("DELETE FROM source_code_quota WHERE day_start <= ?").bind(now - kQuotaDaySeconds).run();
}

}  // namespace orvan::internal
