#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <map>

#include "cross_process_notifier.h"

namespace kestov {
namespace {

constexpr const char* kPath = "/com/orvan/kestovvexi";
constexpr const char* kInterface = "com.orvan.kestovvexi.Notifications";
constexpr const char* kMember = "Posted";

// Receives the broadcast signal (QtDBus needs a slot on a QObject).
class DbusSignalReceiver : public QObject {
  Q_OBJECT
 public:
  std::function<void(const QString& sender, const QString& name)> onSignal;

 public slots:
  void posted(const QDBusMessage& message) {
    if (onSignal && !message.arguments().isEmpty())
      onSignal(message.service(), message.arguments().first().toString());
  }
};

class DbusNotifierImpl : public ICrossProcessNotifier {
 public:
  DbusNotifierImpl() : bus_(QDBusConnection::sessionBus()) {
    if (!bus_.isConnected()) return;
    receiver_.onSignal = [this](const QString& sender, const QString& name) {
      // Our own posts were already delivered directly by post().
      if (sender == bus_.baseService()) return;
      deliver(name.toStdString());
    };
    connected_ = bus_.connect(QString(), kPath, kInterface, kMember, &receiver_,
                              SLOT(posted(QDBusMessage)));
  }

  ~DbusNotifierImpl() override {
    if (connected_)
      bus_.disconnect(QString(), kPath, kInterface, kMember, &receiver_,
                      SLOT(posted(QDBusMessage)));
  }

  bool connected() const override { return connected_; }

  bool post(const std::string& name) override {
    if (!connected_) return false;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, kMember);
    signal << QString::fromStdString(name);
    bool sent = bus_.send(signal);
    deliver(name);
    return sent;
  }

  int addObserver(const std::string& name, Handler handler) override {
    if (!connected_) return 0;
    int id = ++last_id_;
    observers_[id] = {name, std::move(handler)};
    return id;
  }

  void removeObserver(int id) override { observers_.erase(id); }

 private:
  void deliver(const std::string& name) {
    // A copy: a handler may add or remove observers.
    auto observers = observers_;
    for (auto& [id, observer] : observers)
      if (observer.first == name && observers_.count(id)) observer.second();
  }

  QDBusConnection bus_;
  DbusSignalReceiver receiver_;
  bool connected_ = false;
  int last_id_ = 0;
  std::map<int, std::pair<std::string, Handler>> observers_;
};

}  // namespace

std::unique_ptr<ICrossProcessNotifier> CreateDbusNotifier() {
  return std::make_unique<DbusNotifierImpl>();
}

}  // namespace kestov

#include "dbus_notifier.moc"
