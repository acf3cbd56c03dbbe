#pragma once

// Main-thread tasks with a context object: the task is dropped when the context is destroyed
// before it runs, so deferred work never reaches an owner that is gone. Timers after N seconds
// are QTimer::singleShot(ms, context, f), which has the same guarantee.

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace zv {

// Queues `task` on the thread of `context` (the main thread for every service). Safe to call from
// any thread.
template <class F>
void postTo(QObject* context, F&& task) {
  QMetaObject::invokeMethod(context, std::forward<F>(task), Qt::QueuedConnection);
}

}  // namespace zv
