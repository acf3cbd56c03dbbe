#pragma once

// Main-thread tasks with a context object: the task is dropped when the context is destroyed
// before it runs, so deferred work never reaches an owner that is gone. Timers after N seconds
// are QTimer::singleShot(ms, context, f), which has the same guarantee.

#include <QMetaObject>
#include <QObject>

#include <mutex>
#include <utility>

namespace zv {

namespace detail {
#if defined(__SANITIZE_THREAD__)
// Qt hands a posted task to the receiving thread under a lock of its own that ThreadSanitizer
// can't see. In sanitizer builds a lock of ours brackets the same hand-off, so the sanitizer sees
// the ordering Qt guarantees and still checks everything else.
inline std::mutex& postHandoffLock() {
  static std::mutex lock;
  return lock;
}
#endif
}  // namespace detail

// Queues `task` on the thread of `context` (the main thread for every service). Safe to call from
// any thread.
template <class F>
void postTo(QObject* context, F&& task) {
#if defined(__SANITIZE_THREAD__)
  std::lock_guard posting(detail::postHandoffLock());
  QMetaObject::invokeMethod(
      context,
      [task = std::forward<F>(task)]() mutable {
        { std::lock_guard received(detail::postHandoffLock()); }
        task();
      },
      Qt::QueuedConnection);
#else
  QMetaObject::invokeMethod(context, std::forward<F>(task), Qt::QueuedConnection);
#endif
}

}  // namespace zv
