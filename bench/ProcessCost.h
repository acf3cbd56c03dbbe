#pragma once

// What this process costs, read from /proc: private memory, CPU time of all its threads and
// context switches (wakeups) of all its threads. For the whole-process measuring programs.

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdio>
#include <string>
#include <ctime>

namespace zv::bench {

// Private memory of the whole process in MB: Private_Clean + Private_Dirty, or Private_Dirty
// alone (`dirtyOnly`), the part that the kernel can't drop and read again from a file when memory
// runs short (the clean part can, so it varies with what else the machine runs).
inline double privateMB(bool dirtyOnly = false) {
  QFile f(QStringLiteral("/proc/self/smaps_rollup"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  double kb = 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if ((!dirtyOnly && line.startsWith("Private_Clean:")) || line.startsWith("Private_Dirty:")) {
      kb += line.mid(14).trimmed().split(' ').value(0).toDouble();
    }
  }
  return kb / 1024.0;
}

// CPU time of every thread of the process, in ms.
inline double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Voluntary and involuntary context switches of every thread that exists now.
inline long long contextSwitches() {
  long long total = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(tasks.filePath(tid) + QStringLiteral("/status"));
    if (!f.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:")) {
        total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
      }
    }
  }
  return total;
}

// Threads of the process now.
inline int threadCount() {
  return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

inline double wallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Private memory as two figures, NAME_mb and NAME_dirty_mb.
inline void reportMemory(const std::string& name);

// Runs the event loop for `ms`, asleep while nothing happens, then deletes what was deleted later.
inline void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs the event loop until `window` has drawn a frame (at most 10 s) and returns when, in wallMs().
inline double waitForFrame(QWindow* window) {
  double at = 0;
  if (!window) return at;
  QEventLoop loop;
  QObject::connect(window, SIGNAL(frameSwapped()), &loop, SLOT(quit()));
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  at = wallMs();
  return at;
}

// One figure as a line the measuring script reads: "<name> <value>".
inline void report(const char* name, double value) {
  std::printf("%s %.2f\n", name, value);
  std::fflush(stdout);
}

inline void reportMemory(const std::string& name) {
  report((name + "_mb").c_str(), privateMB());
  report((name + "_dirty_mb").c_str(), privateMB(true));
}

}  // namespace zv::bench
