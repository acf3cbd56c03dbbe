#pragma once

// What the fuzz targets share: one QCoreApplication for the process (made on first use, never
// destroyed, since libFuzzer never returns from its loop) and a message handler that drops the
// log lines hostile input is expected to cause, so the run's output stays readable.

#include "platform/http/HttpClient.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace zv::fuzz {

inline QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "zv-fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = [] {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
      // A fatal message ends the process as Qt would, and libFuzzer reports it as a crash.
      if (type == QtFatalMsg) {
        fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
      }
    });
    return new QCoreApplication(argc, argv);
  }();
  return *app;
}

// Runs the tasks posted so far, and those they post in turn.
inline void drainTasks() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Sends nothing: keeps the last request's answer callback so the target can answer it itself.
class CapturingHttpClient final : public HttpClient {
 public:
  void send(const HttpRequest&, QObject*, Done done) override { pending = std::move(done); }
  Done pending;
};

}  // namespace zv::fuzz
