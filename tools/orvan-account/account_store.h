// What the account server keeps, in one SQLite file: users, sessions (token
// digests only), verification codes and tickets (digests only), device codes,
// devices with their owner and cover, and the devices each account saved.
//
// Thread contract: one thread (the server's) uses an instance.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvan::internal {

struct UserRecord {
  int64_t id = 0;
  std::string email;
  std::string passwordHash;
  std::string pairKey;
  bool disabled = false;
};

struct SessionRecord {
  int64_t id = 0;
  int64_t userId = 0;
  int64_t accessExpires = 0;  // Unix seconds
  std::string clientDeviceId;
};

struct DeviceRecord {
  std::string deviceId;  // the 9-digit device code, or an id saved by hand
  std::string installId;
  int64_t ownerId = 0;  // 0: nobody's
  std::string name;
  std::string platform;
  int64_t previewAt = 0;  // cover version; 0: none
};

enum class CodeCheck { kOk, kWrong, kNone, kTooMany };

class AccountStore {
 public:
  // Opens (creating, mode 0600) and migrates `path`; null with `error` set.
  static std::unique_ptr<AccountStore> Open(const std::string& path, std::string* error);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  std::optional<UserRecord> userByEmail(const std::string& email);
  std::optional<UserRecord> userById(int64_t id);
  // Null when the e-mail is taken.
  std::optional<int64_t> addUser(const std::string& email, const std::string& passwordHash,
                                 const std::string& pairKey, int64_t now);
  void setPassword(int64_t userId, const std::string& passwordHash);

  int64_t addSession(int64_t userId, const std::string& refreshDigest, const std::string& accessDigest,
                     int64_t accessExpires, int64_t refreshExpires, const std::string& clientDeviceId);
  // The session whose unexpired access token has this digest.
  std::optional<SessionRecord> sessionByAccess(const std::string& accessDigest, int64_t now);
  // The session whose unexpired refresh token has this digest. `reused` is
  // set when the digest is that of a refresh token already rotated away.
  std::optional<SessionRecord> sessionByRefresh(const std::string& refreshDigest, int64_t now, bool* reused);
  void rotateSession(int64_t sessionId, const std::string& oldRefreshDigest, const std::string& refreshDigest,
                     const std::string& accessDigest, int64_t accessExpires, int64_t refreshExpires);
  void deleteSession(int64_t sessionId);
  // The ids of the sessions removed.
  std::vector<int64_t> deleteUserSessions(int64_t userId);

  // Codes are kept per e-mail, purpose and source (ClientSource of the
  // client that asked): one source's code is checked only for that source.
  // When the last code for this e-mail, purpose and source was sent (Unix seconds).
  std::optional<int64_t> codeSentAt(const std::string& email, const std::string& purpose, const std::string& source);
  void putCode(const std::string& email, const std::string& purpose, const std::string& source,
               const std::string& codeDigest, int64_t expires, int64_t now);
  // kOk consumes the code; kWrong counts an attempt of the code (dead at
  // `maxAttempts`) and of the source's day for the e-mail; kTooMany when that
  // day has had `maxTriesPerDay` wrong tries, whatever the code.
  CodeCheck checkCode(const std::string& email, const std::string& purpose, const std::string& source,
                      const std::string& codeDigest, int64_t now, int maxAttempts, int maxTriesPerDay);
  // What a source used of an e-mail's codes and wrong tries over the last day
  // (counted from its first use), across codes and purposes. Source "" gives
  // the e-mail's total over every source.
  struct CodeQuota {
    int64_t sent = 0;
    int64_t tries = 0;
  };
  CodeQuota codeQuota(const std::string& email, const std::string& source, int64_t now);
  // Adds `sent` codes and `tries` wrong tries to the source's day for the
  // e-mail, and to the e-mail's total.
  void countCodeUse(const std::string& email, const std::string& source, int64_t now, int64_t sent, int64_t tries);
  void putTicket(const std::string& ticketDigest, const std::string& email, const std::string& purpose,
                 int64_t expires);
  // Whether the ticket is unexpired and was issued for this e-mail and purpose.
  bool ticketValid(const std::string& ticketDigest, const std::string& email, const std::string& purpose,
                   int64_t now);
  // Consumes the ticket when it is valid.
  bool takeTicket(const std::string& ticketDigest, const std::string& email, const std::string& purpose,
                  int64_t now);

  // The install's device code, made with `newCode` (retried while taken) on first claim.
  std::string claimDeviceCode(const std::string& installId, const std::function<std::string()>& newCode);
  std::optional<DeviceRecord> device(const std::string& deviceId);
  // A device recorded under `installId`; one owned by `preferredOwner` first
  // (a host may have named an install id that another device goes by too).
  std::optional<DeviceRecord> deviceOfInstall(const std::string& installId, int64_t preferredOwner = 0);
  // Makes the device `ownerId`'s, named by its host.
  void ownDevice(const std::string& deviceId, const std::string& installId, int64_t ownerId,
                 const std::string& name, const std::string& platform);
  void disownDevice(const std::string& deviceId);
  std::vector<DeviceRecord> ownedDevices(int64_t userId);
  // Saved by hand and not owned by the user; owner, install and cover left out.
  std::vector<DeviceRecord> savedDevices(int64_t userId);
  size_t savedCount(int64_t userId);
  void saveDevice(int64_t userId, const std::string& deviceId, const std::string& name, const std::string& platform);
  void unsaveDevice(int64_t userId, const std::string& deviceId);
  void renameDevice(const std::string& deviceId, const std::string& name, const std::string& platform);
  void setPreview(const std::string& deviceId, const std::string& jpeg, int64_t stamp);
  std::optional<std::string> preview(const std::string& deviceId);

  // The Ed25519 public key (32 raw bytes) a device's host proved first, and
  // the device a key is bound to. A device has at most one key, a key one device.
  std::optional<std::string> deviceKey(const std::string& deviceId);
  std::optional<std::string> deviceOfKey(const std::string& publicKey);
  // False when the device or the key is bound already.
  bool bindDeviceKey(const std::string& deviceId, const std::string& publicKey, int64_t now);

  // Drops expired codes, tickets and sessions.
  void purgeExpired(int64_t now);

  // A prepared statement (account_store.cc).
  class Statement;

 private:
  // Prepared once per SQL text and reused: most requests run the same few.
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };

  explicit AccountStore(sqlite3* db) : db_(db) {}
  Statement prepare(const char* sql);
  void exec(const char* sql);

  sqlite3* db_;
  std::map<std::string, CachedStatement> statements_;
};

}  // namespace orvan::internal
