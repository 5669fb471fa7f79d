#include "qt_main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "orvan/main_queue.h"

namespace kestov {

void BindMainQueueToQt() {
  QCoreApplication* app = QCoreApplication::instance();
  orvan::MainQueue::bind([app](orvan::MainQueue::Task task) {
    // Queued: the queue's contract is that a task never runs inside post().
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
  });
}

void UnbindMainQueueFromQt() { orvan::MainQueue::unbind(); }

}  // namespace kestov
