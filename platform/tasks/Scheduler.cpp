#include "platform/tasks/Scheduler.h"

#include <QTimer>

namespace zv {

// QTimer::singleShot with a context drops the task once that context is destroyed.
void QtScheduler::after(int ms, QObject* context, std::function<void()> task) {
  QTimer::singleShot(ms, context, std::move(task));
}

}  // namespace zv
