// A start of the application reduced to its single-instance steps, for the tests that start two
// at once: waits until the host time START (CLOCK_MONOTONIC, ns), claims the instance on the
// socket paths SOCKETS (":"-separated, in the order the application keeps), and when it is the
// one, spends BUILD-MS as the application spends building its state, then listens.
//
//   zv_instance_child SOCKETS URL|- START BUILD-MS
//
// Prints "handed over" and exits 0 when a running instance took its request; prints "running"
// once it listens, then one line per request received ("url <text>" or "reopen"), until killed.

#include "platform/desktop/SingleInstance.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <time.h>

namespace {

void say(const QByteArray& line) {
  std::printf("%s\n", line.constData());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOCKETS URL|- START BUILD-MS\n", argv[0]);
    return 2;
  }
  const QStringList socketPaths = QString::fromLocal8Bit(argv[1]).split(QLatin1Char(':'));
  const QString url = std::string_view(argv[2]) == "-" ? QString() : QString::fromLocal8Bit(argv[2]);
  const long long start = std::atoll(argv[3]);
  const int buildMs = std::atoi(argv[4]);

  timespec at{time_t(start / 1000000000), long(start % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }

  zv::SingleInstance::Claim claim = zv::SingleInstance::claim(socketPaths, url);
  if (claim.start == zv::SingleInstance::Start::handedOver) {
    say("handed over");
    return 0;
  }
  if (claim.start != zv::SingleInstance::Start::first) {
    say("failed");
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(buildMs));
  QCoreApplication app(argc, argv);
  zv::SingleInstance instance(socketPaths);
  QObject::connect(&instance, &zv::SingleInstance::urlReceived,
                   [](const QString& received) { say("url " + received.toUtf8()); });
  QObject::connect(&instance, &zv::SingleInstance::reopenRequested, [] { say("reopen"); });
  if (!instance.listen()) {
    // As the application does: somebody else listens after all.
    if (zv::SingleInstance::deliver(socketPaths, url) == zv::SingleInstance::Delivery::delivered) {
      say("handed over");
      return 0;
    }
  }
  say("running");
  return app.exec();
}
