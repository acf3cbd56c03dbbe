// What a second start (or any process of the user) writes to the running instance's socket. The
// instance listens on its own thread's event loop; each input is one connection that writes the
// bytes, closes its sending side and reads the answer until the instance closes the connection.

#include "platform/desktop/SingleInstance.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QDir>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Never destroyed (its thread runs until the process ends); the folder goes at exit.
struct Instance {
  QTemporaryDir dir;
  QString path = dir.path() + QStringLiteral("/zorvane.sock");
  QThread thread;
  zv::SingleInstance* instance = new zv::SingleInstance(QStringList{path});

  Instance() {
    ZV_FUZZ_CHECK(dir.isValid());
    static const QString folder = dir.path();
    std::atexit([] { QDir(folder).removeRecursively(); });
    instance->moveToThread(&thread);
    thread.start();
    bool listening = false;
    QMetaObject::invokeMethod(instance, [&] { listening = instance->listen(); }, Qt::BlockingQueuedConnection);
    ZV_FUZZ_CHECK(listening);
  }
};

// Waits for `events` on `fd`; a connection that the instance leaves hanging is a fault.
void await(int fd, short events) {
  pollfd pfd{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, 10'000);
  } while (ready < 0 && errno == EINTR);
  ZV_FUZZ_CHECK(ready == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  static auto* server = new Instance;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ZV_FUZZ_CHECK(fd >= 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = server->path.toLocal8Bit();
  ZV_FUZZ_CHECK(std::size_t(path.size()) < sizeof address.sun_path);
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
  ZV_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);

  // The instance may refuse a long request before it is all written: then the rest is not sent.
  for (std::size_t sent = 0; sent < size;) {
    await(fd, POLLOUT);
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  ::shutdown(fd, SHUT_WR);

  QByteArray answer;
  for (;;) {
    await(fd, POLLIN);
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, n);
  }
  ::close(fd);
  ZV_FUZZ_CHECK(answer.isEmpty() || answer == "ok\n");
  return 0;
}
