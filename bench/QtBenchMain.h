#pragma once

#include <QCoreApplication>
#include <QLoggingCategory>

#include <benchmark/benchmark.h>

#include <functional>

namespace zv::bench {

// Whether the application's own log categories print while the benchmarks run.
enum class AppLogs { shown, hidden };

// The whole of main() for benchmarks of code that needs a Qt application (tasks posted to the
// main thread, processes, sockets): runs the benchmarks the command line selects within a
// QCoreApplication and returns the exit code. `release` runs after the last benchmark, while the
// application object still exists, for state the benchmarks kept across runs that needs it.
inline int runWithQtApplication(int argc, char** argv, AppLogs logs, const std::function<void()>& release = {}) {
  QCoreApplication app(argc, argv);
  if (logs == AppLogs::hidden) QLoggingCategory::setFilterRules(QStringLiteral("dev.kelmor.zorvane.*=false"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (release) release();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zv::bench
