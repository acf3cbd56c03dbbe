/*
 * Routes SIGTERM, SIGINT and SIGHUP through a pipe: the handler writes the signal's number as one
 * byte into the write end, and a read notifier on the other end calls drain() from the event loop,
 * which emits received once per byte. The constructor makes the pipe before installing the
 * handlers, and the destructor restores the default dispositions before closing the pipe.
 */
#include "platform/desktop/QuitSignals.h"

#include "platform/log/Log.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

ZV_LOG_CATEGORY(lcSignals, "App")

namespace zv {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, read by the handler.
std::atomic<int> gWriteFd{-1};

void onSignal(int signal) {
  // The write below may change errno under the interrupted code, so it is restored.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a quit request; dropping this one loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(gWriteFd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    qCWarning(lcSignals, "can't watch for quit signals: pipe failed (errno %d)", errno);
    return;
  }
  readFd_ = fds[0];
  // If pipe2 fails, the function returns before this, so no handler is ever installed and the
  // defaults stay.
  gWriteFd.store(fds[1]);
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, calls such as read in the interrupted thread would fail with EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      qCWarning(lcSignals, "can't handle signal %d (errno %d)", signal, errno);
    }
  }
}

QuitSignals::~QuitSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  notifier_.reset();
  if (readFd_ >= 0) {
    ::close(gWriteFd.exchange(-1));
    ::close(readFd_);
  }
}

void QuitSignals::drain() {
  unsigned char bytes[16];
  ssize_t n;
  // The read end is non-blocking, so once the pipe is empty read returns -1 instead of waiting,
  // and one wake-up takes every byte waiting.
  while ((n = ::read(readFd_, bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      qCInfo(lcSignals, "signal %d: quitting", int(bytes[i]));
      Q_EMIT received(int(bytes[i]));
    }
  }
}

}  // namespace zv
