#include "platform/logind_session_watch.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdlib>
#include <utility>

namespace kestov {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// A bus that does not answer must not leave the host waiting long.
constexpr int kCallTimeoutMs = 5000;

QDBusMessage ManagerCall(const char* method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, method);
  call.setArguments(arguments);
  return call;
}

QDBusMessage PropertyGet(const QString& path, const char* interface, const char* property) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kProperties, "Get");
  call << QString(interface) << QString(property);
  return call;
}

class LogindSessionWatch : public QObject, public ILoginSessionWatch {
  Q_OBJECT
 public:
  LogindSessionWatch(QDBusConnection bus, LoginSessionWhere where, std::function<void(bool)> activeChanged,
                     std::function<void(const std::string&)> log);
  ~LogindSessionWatch() override;

  void start() override;
  bool active() const override { return active_; }
  std::string sessionPath() const override { return sessionPath_.toStdString(); }
  bool failed() const override { return failed_; }

 private slots:
  void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
  void onLock();
  void onUnlock();
  void onSessionNew(const QString& id, const QDBusObjectPath& path);
  void onSessionRemoved(const QString& id, const QDBusObjectPath& path);

 private:
  void findBySessionId();
  void findByPid();
  void findByUser();
  void follow(const QString& path);
  void unfollow();
  void watchManager();
  void readActive();
  void setActive(bool active);
  void fail(const std::string& why);

  QDBusConnection bus_;
  const LoginSessionWhere where_;
  std::function<void(bool)> activeChanged_;
  std::function<void(const std::string&)> log_;
  QString sessionPath_;
  bool active_ = true;
  bool failed_ = false;
  // Following the user's graphical session rather than a session this
  // process belongs to: a new login may become that session.
  bool byUser_ = false;
  bool managerWatched_ = false;
  // The followed session ended; the next login is awaited (and was said).
  bool sessionEnded_ = false;
  // A lookup of the user's graphical session is under way.
  bool lookingUp_ = false;
};

LogindSessionWatch::LogindSessionWatch(QDBusConnection bus, LoginSessionWhere where,
                                       std::function<void(bool)> activeChanged,
                                       std::function<void(const std::string&)> log)
    : bus_(std::move(bus)), where_(std::move(where)), activeChanged_(std::move(activeChanged)), log_(std::move(log)) {}

LogindSessionWatch::~LogindSessionWatch() {
  unfollow();
  if (!managerWatched_) return;
  bus_.disconnect(kService, kManagerPath, kManager, "SessionNew", this, SLOT(onSessionNew(QString, QDBusObjectPath)));
  bus_.disconnect(kService, kManagerPath, kManager, "SessionRemoved", this,
                  SLOT(onSessionRemoved(QString, QDBusObjectPath)));
}

void LogindSessionWatch::start() {
  if (!bus_.isConnected()) {
    fail("没有系统总线");
    return;
  }
  watchManager();
  if (!where_.sessionId.empty())
    findBySessionId();
  else
    findByPid();
}

// Each lookup's answer comes back on this thread; a failed one tries the next.
void LogindSessionWatch::findBySessionId() {
  auto* pending = new QDBusPendingCallWatcher(
      bus_.asyncCall(ManagerCall("GetSession", {QString::fromStdString(where_.sessionId)}), kCallTimeoutMs), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (reply.isError())
      findByPid();
    else
      follow(reply.value().path());
  });
}

void LogindSessionWatch::findByPid() {
  auto* pending = new QDBusPendingCallWatcher(
      bus_.asyncCall(ManagerCall("GetSessionByPID", {QVariant::fromValue(where_.pid)}), kCallTimeoutMs), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (!reply.isError()) {
      follow(reply.value().path());
    } else if (reply.error().type() == QDBusError::ServiceUnknown || reply.error().type() == QDBusError::NoReply ||
               reply.error().type() == QDBusError::Timeout) {
      fail("logind 不在: " + reply.error().message().toStdString());
    } else {
      findByUser();
    }
  });
}

void LogindSessionWatch::findByUser() {
  byUser_ = true;
  lookingUp_ = true;
  auto* pending = new QDBusPendingCallWatcher(
      bus_.asyncCall(ManagerCall("GetUser", {QVariant::fromValue(where_.uid)}), kCallTimeoutMs), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QDBusObjectPath> user = *call;
    if (user.isError()) {
      lookingUp_ = false;
      fail("logind 不认识本用户: " + user.error().message().toStdString());
      return;
    }
    auto* display = new QDBusPendingCallWatcher(
        bus_.asyncCall(PropertyGet(user.value().path(), kUser, "Display"), kCallTimeoutMs), this);
    connect(display, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      lookingUp_ = false;
      QDBusPendingReply<QDBusVariant> reply = *call;
      if (reply.isError()) {
        fail("读不到用户的图形会话: " + reply.error().message().toStdString());
        return;
      }
      // Display is (so): the session id and its object path, "/" for none.
      const QVariant value = reply.value().variant();
      QString id;
      QDBusObjectPath path;
      if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginStructure();
        argument >> id >> path;
        argument.endStructure();
      }
      if (path.path().isEmpty() || path.path() == "/") {
        // After a logout the host waits for the next login: the session
        // that comes is followed then (SessionNew).
        if (!sessionPath_.isEmpty() || failed_ || sessionEnded_) return;
        fail("本用户没有图形会话");
      } else if (path.path() != sessionPath_) {
        follow(path.path());
      }
    });
  });
}

void LogindSessionWatch::follow(const QString& path) {
  unfollow();
  failed_ = false;
  sessionEnded_ = false;
  sessionPath_ = path;
  const bool subscribed =
      bus_.connect(kService, path, kProperties, "PropertiesChanged", this,
                   SLOT(onPropertiesChanged(QString, QVariantMap, QStringList))) &&
      bus_.connect(kService, path, kSession, "Lock", this, SLOT(onLock())) &&
      bus_.connect(kService, path, kSession, "Unlock", this, SLOT(onUnlock()));
  if (!subscribed) {
    fail("订阅不了登录会话的信号");
    return;
  }
  if (log_) log_("[host] 跟随登录会话 " + path.toStdString() + "(logind),会话切走时暂停自动重进");
  readActive();
}

void LogindSessionWatch::unfollow() {
  if (sessionPath_.isEmpty()) return;
  bus_.disconnect(kService, sessionPath_, kProperties, "PropertiesChanged", this,
                  SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
  bus_.disconnect(kService, sessionPath_, kSession, "Lock", this, SLOT(onLock()));
  bus_.disconnect(kService, sessionPath_, kSession, "Unlock", this, SLOT(onUnlock()));
  sessionPath_.clear();
}

// Sessions end (a logout) and begin (the next login): the watch hears both
// from logind so that it never keeps following a session that is gone.
void LogindSessionWatch::watchManager() {
  // The slots take an object path: Qt matches a signal to them only once the
  // type is known to its meta-type system, which nothing else may have done
  // yet in this process.
  qRegisterMetaType<QDBusObjectPath>();
  managerWatched_ =
      bus_.connect(kService, kManagerPath, kManager, "SessionNew", this, SLOT(onSessionNew(QString, QDBusObjectPath))) &&
      bus_.connect(kService, kManagerPath, kManager, "SessionRemoved", this,
                   SLOT(onSessionRemoved(QString, QDBusObjectPath)));
  if (!managerWatched_ && log_) log_("[host] 订阅不了 logind 的会话开始和结束,注销后不会跟到新的登录会话");
}

void LogindSessionWatch::onSessionNew(const QString&, const QDBusObjectPath&) {
  // Any login may be this user's new graphical session; the user's Display
  // says whether it is. A watch that never found logind stays given up.
  if (!byUser_ || lookingUp_) return;
  findByUser();
}

void LogindSessionWatch::onSessionRemoved(const QString&, const QDBusObjectPath& path) {
  if (sessionPath_.isEmpty() || path.path() != sessionPath_) return;
  if (log_) log_("[host] 登录会话 " + sessionPath_.toStdString() + " 已结束,等用户的下一个图形会话");
  unfollow();
  sessionEnded_ = true;
  // An ended session is not the active one; the user's next graphical
  // session (or one already there) is followed from here on.
  setActive(false);
  findByUser();
}

void LogindSessionWatch::readActive() {
  auto* pending =
      new QDBusPendingCallWatcher(bus_.asyncCall(PropertyGet(sessionPath_, kSession, "Active"), kCallTimeoutMs), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this, path = sessionPath_](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    // An answer about a session the watch no longer follows says nothing.
    if (path != sessionPath_) return;
    QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isError()) {
      if (log_) log_("[host] 读不到登录会话的状态: " + reply.error().message().toStdString());
      return;
    }
    setActive(reply.value().variant().toBool());
  });
}

void LogindSessionWatch::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                             const QStringList& invalidated) {
  if (interface != kSession) return;
  const auto active = changed.find("Active");
  if (active != changed.end())
    setActive(active->toBool());
  else if (invalidated.contains("Active"))
    readActive();
}

// A lock often comes with a switch to another session; the state is read
// again rather than inferred from the lock.
void LogindSessionWatch::onLock() {
  if (log_) log_("[host] 登录会话要求锁屏");
  readActive();
}

void LogindSessionWatch::onUnlock() {
  if (log_) log_("[host] 登录会话要求解锁");
  readActive();
}

void LogindSessionWatch::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (activeChanged_) activeChanged_(active);
}

void LogindSessionWatch::fail(const std::string& why) {
  failed_ = true;
  if (log_) log_("[host] 找不到登录会话(" + why + "),不随会话切换暂停自动重进");
}

}  // namespace

LoginSessionWhere ThisProcessLoginSession() {
  LoginSessionWhere where;
  if (const char* id = std::getenv("XDG_SESSION_ID")) where.sessionId = id;
  where.pid = static_cast<uint32_t>(::getpid());
  where.uid = static_cast<uint32_t>(::getuid());
  return where;
}

std::unique_ptr<ILoginSessionWatch> CreateLogindSessionWatch(const std::string& busAddress, LoginSessionWhere where,
                                                             std::function<void(bool active)> activeChanged,
                                                             std::function<void(const std::string&)> log) {
  // Each private bus gets a connection of its own, named after its address.
  QDBusConnection bus = busAddress.empty()
                            ? QDBusConnection::systemBus()
                            : QDBusConnection::connectToBus(QString::fromStdString(busAddress),
                                                            "kestov-logind-" + QString::fromStdString(busAddress));
  return std::make_unique<LogindSessionWatch>(std::move(bus), std::move(where), std::move(activeChanged),
                                              std::move(log));
}

}  // namespace kestov

#include "logind_session_watch.moc"
