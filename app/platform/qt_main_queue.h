// Binds orvan::MainQueue to the Qt event loop, so that the SDK's main-queue
// callbacks run on the GUI thread between Qt events.
#pragma once

namespace kestov {

// Binds the queue to the QCoreApplication's thread. Call on that thread after
// the application object exists; UnbindMainQueueFromQt() before it goes.
void BindMainQueueToQt();
void UnbindMainQueueFromQt();

}  // namespace kestov
