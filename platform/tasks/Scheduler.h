#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

namespace zv {

// "After N ms, on the main thread": the one-shot delays and polls of the services, injected so
// that a test moves time by hand. A task whose context is destroyed before it is due never runs.
//
// Main thread only.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void after(int ms, QObject* context, std::function<void()> task) = 0;
};

// Runs `task` every `ms` on `scheduler` (the first time `ms` from now) until `context` is gone.
inline void repeatEvery(Scheduler& scheduler, int ms, QObject* context, std::function<void()> task) {
  scheduler.after(ms, context, [&scheduler, ms, context, task = std::move(task)]() mutable {
    task();
    repeatEvery(scheduler, ms, context, std::move(task));
  });
}

// QTimer::singleShot on the main event loop.
class QtScheduler final : public Scheduler {
 public:
  void after(int ms, QObject* context, std::function<void()> task) override;
};

// Time moves only through advance(), which runs every task that falls due, in order of due time
// (then of scheduling), including tasks scheduled by the tasks it runs.
class ManualScheduler final : public Scheduler {
 public:
  void after(int ms, QObject* context, std::function<void()> task) override {
    tasks_.push_back({nowMs_ + ms, seq_++, context, std::move(task)});
  }

  void advance(int ms) {
    const long long until = nowMs_ + ms;
    for (;;) {
      auto next = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->dueMs <= until && (next == tasks_.end() || it->dueMs < next->dueMs ||
                                   (it->dueMs == next->dueMs && it->seq < next->seq))) {
          next = it;
        }
      }
      if (next == tasks_.end()) break;
      Task task = std::move(*next);
      tasks_.erase(next);
      nowMs_ = task.dueMs;
      if (task.context) task.run();
    }
    nowMs_ = until;
  }

  // Tasks not yet run (their contexts may be gone).
  std::size_t pending() const { return tasks_.size(); }

 private:
  struct Task {
    long long dueMs;
    long long seq;
    QPointer<QObject> context;
    std::function<void()> run;
  };
  long long nowMs_ = 0;
  long long seq_ = 0;
  std::vector<Task> tasks_;
};

}  // namespace zv
