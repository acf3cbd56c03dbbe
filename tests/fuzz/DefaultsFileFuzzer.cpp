// The defaults file as found on disk: read at start, then rewritten whole at the first change.

#include "platform/defaults/JsonFileDefaultsStore.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

// The store fsyncs every write: a folder in memory keeps that cheap where the machine has one.
QString scratchFolder() {
  // Removed with its contents when the run ends.
  static QTemporaryDir dir((QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath()) +
                           QStringLiteral("/zv-fuzz-defaults-XXXXXX"));
  ZV_FUZZ_CHECK(dir.isValid());
  return dir.path();
}

QByteArray contents(const QString& path) {
  QFile file(path);
  ZV_FUZZ_CHECK(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  const QString folder = scratchFolder();
  const QString path = folder + QStringLiteral("/defaults.json");
  const QByteArray original(reinterpret_cast<const char*>(data), qsizetype(size));
  {
    QFile file(path);
    ZV_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ZV_FUZZ_CHECK(file.write(original) == original.size());
  }

  const QString probeKey = QStringLiteral("zv.fuzz.probe");
  std::map<QString, zv::DefaultsValue> expected;
  {
    zv::JsonFileDefaultsStore store(path);
    expected = store.values();
    store.setString(probeKey, QStringLiteral("written"));
  }
  expected[probeKey] = QStringLiteral("written");
  // Every value read comes back the same from the rewritten file.
  ZV_FUZZ_CHECK(zv::JsonFileDefaultsStore(path).values() == expected);
  // A file that was not read is kept aside as it was.
  const QString aside = path + QStringLiteral(".unreadable");
  if (QFile::exists(aside)) ZV_FUZZ_CHECK(contents(aside) == original);

  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    QFile::remove(folder + QLatin1Char('/') + name);
  }
  return 0;
}
