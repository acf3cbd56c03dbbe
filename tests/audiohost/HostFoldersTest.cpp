#include "audiohost/AudioHost.h"
#include "shared/AudioHostLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

namespace zv {
namespace {

// Sets variables of this process while it lives, then restores them.
class ScopedVariables {
 public:
  ScopedVariables() = default;
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        qputenv(name, *value);
      } else {
        qunsetenv(name);
      }
    }
  }
  // A null `value` unsets the variable.
  void set(const char* name, const QString& value) {
    saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    if (value.isNull()) {
      qunsetenv(name);
    } else {
      qputenv(name, QFile::encodeName(value));
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

// The host's lock and its pipes are never at a fixed name in a shared folder, where another user
// could make them first (and keep the host from serving, or serve in its place): they live in the
// runtime folder when only the user can enter it, else in a private folder of the user's own.
TEST(HostFolders, TheLockAndThePipesLiveInAFolderOnlyTheUserCanEnter) {
  struct Row {
    const char* name;
    const char* runtime;   // XDG_RUNTIME_DIR: "" unset, a mode, or "link" (to a 0700 folder)
    const char* expected;  // the folder, relative to the fixture's root
  } rows[] = {
      {"a private runtime folder", "0700", "run"},
      {"no runtime folder", "", "state/zorvane"},
      {"a runtime folder open to others", "0777", "state/zorvane"},
      {"a runtime folder through a link", "link", "state/zorvane"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("elsewhere"));
    const QString runtime = QString::fromLatin1(row.runtime);
    if (runtime == "link") {
      ASSERT_TRUE(QFile::link(root.filePath("elsewhere"), root.filePath("run")));
    } else if (!runtime.isEmpty()) {
      ASSERT_TRUE(QDir(root.path()).mkpath("run"));
      ::chmod(QFile::encodeName(root.filePath("run")).constData(), mode_t(runtime.toUInt(nullptr, 8)));
    }
    ScopedVariables variables;
    variables.set("XDG_RUNTIME_DIR", runtime.isEmpty() ? QString() : root.filePath("run"));
    variables.set("XDG_STATE_HOME", root.filePath("state"));
    variables.set("XDG_CACHE_HOME", root.filePath("cache"));
    variables.set("HOME", root.filePath("home"));

    const std::string folder = QFile::encodeName(root.filePath(row.expected)).toStdString();
    const std::string lockPath = audioHostLockPath();
    EXPECT_EQ(lockPath, folder + "/zorvane-audio-host.lock");
    EXPECT_EQ(host::defaultPipeFolder(), folder + "/zorvane-audio-host");
    const int lock = acquireAudioHostLock(lockPath);
    EXPECT_GE(lock, 0);
    if (lock >= 0) ::close(lock);
    EXPECT_TRUE(QDir(root.filePath("elsewhere")).isEmpty());
  }
}

}  // namespace
}  // namespace zv
