#pragma once

#include "shared/AudioHostLock.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace zv {

class PrivilegedRunner;
class Scheduler;

// Puts the virtual-microphone plug-in bundle into the audio host's plug-in folder, removes it
// again, and publishes whether it is there and in which version.
//
// Installing copies the application's resource copy of the bundle over any installed one with
// administrator rights, and only into a plug-in folder that no one but root can change: a folder
// on its path that belongs to another account or that others can write is refused in words, and
// no existing folder's mode is changed. Uninstalling removes the bundle only where an install
// would have put it: the plug-in folder passes the same checks, and the bundle is a folder, not a
// link, that no one but root can change; anything else is refused in words and nothing is removed.
// With no bundle installed, uninstalling succeeds and does nothing. Both run one script through the
// privileged runner: every path reaches it as a positional parameter, so no character in a path
// changes what runs. After a script that succeeded, `plugInChanged` tells the audio host's
// supervisor, which restarts the host as the user (the script signals no process).
//
// While an operation runs (from the request until the status has been re-read after it) the
// status is `installing` and a further install or uninstall request is ignored. A failure (a
// script that fails, an authentication dismissed or refused, an elevation tool that cannot start,
// no resource copy) is kept as `failedOperation` and `message` until the next operation starts,
// and the status is read again from the plug-in folder at once: `installed` when a bundle is still
// there (a failed reinstall leaves the old one in use), else `error`. The message says what
// happened and what to do: a sentence of our own for the elevation tool's refusals (told apart by
// its exit status), else the script's last words, else "Install failed" / "Uninstall failed".
// Nothing is logged.
//
// Main thread only. `runner` (which may be null: every operation then fails) and `scheduler`
// must outlive the installer.
class DriverInstaller final : public QObject {
  Q_OBJECT
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  // For `installed`: the bundle's version string, "?" when it can't be read; else empty.
  Q_PROPERTY(QString version READ version NOTIFY statusChanged)
  // For `error`, and for `installed` after a failed operation: the message to show; else empty.
  Q_PROPERTY(QString message READ message NOTIFY statusChanged)
  // The operation whose failure `message` reports; `none` once another one starts.
  Q_PROPERTY(Operation failedOperation READ failedOperation NOTIFY statusChanged)
  Q_PROPERTY(QString installPath READ installPath CONSTANT)
  Q_PROPERTY(QString deviceUID READ deviceUID CONSTANT)

 public:
  enum class Status { installed, error, unknown, missing, installing };
  Q_ENUM(Status)
  enum class Operation { none, install, uninstall };
  Q_ENUM(Operation)

  static constexpr char kBundleName[] = "ZorvaneDriver.driver";
  static constexpr char kMissingResourceMessage[] = "Driver bundle missing from app — rebuild Zorvane.";
  static constexpr int kInstallRefreshMs = 1500;
  static constexpr int kUninstallRefreshMs = 1000;

  struct Options {
    // The audio host's plug-in folder; must be absolute. The bundle goes to
    // `<pluginFolder>/ZorvaneDriver.driver`.
    QString pluginFolder = QString::fromUtf8(kAudioPlugInFolder);
    // Finds the application's resource copy of the bundle; looked up at each install.
    std::function<std::optional<QString>()> resourceBundle = standardResourceBundle;
  };

  // The plug-in folder, the same the audio host and its supervisor use: $ZV_AUDIO_PLUGIN_DIR, else
  // kAudioPlugInFolder.
  static QString configuredPluginFolder();
  // The application's resource copy of the bundle, beside the executable: the first folder that
  // exists of `<dir>/ZorvaneDriver.driver` (an unpacked application folder),
  // `<dir>/plugin/ZorvaneDriver.driver` (the build folder, where the executable sits at the top)
  // and `<dir>/../lib/zorvane/ZorvaneDriver.driver` (installed under a prefix), where <dir> is
  // the executable's folder.
  static std::optional<QString> standardResourceBundle();
  // The "CFBundleShortVersionString" of the XML property list at `path` when it is a string
  // entry of its top-level dictionary; "?" in every other case.
  static QString bundleVersion(const QString& infoPlistPath);

  // Reads the status at once.
  DriverInstaller(PrivilegedRunner* runner, Scheduler& scheduler, Options options, QObject* parent = nullptr);

  Status status() const { return status_; }
  QString version() const { return version_; }
  QString message() const { return message_; }
  Operation failedOperation() const { return failedOperation_; }
  QString installPath() const { return installPath_; }
  QString deviceUID() const { return QStringLiteral("ZorvaneDevice"); }

  // `missing` when nothing is at the install path, else `installed` with the bundle's version;
  // after a failed operation `error` in place of `missing`, and the failure's message.
  Q_INVOKABLE void refreshStatus();
  Q_INVOKABLE void installDriver();
  Q_INVOKABLE void uninstallDriver();

 Q_SIGNALS:
  void statusChanged();
  // An install or uninstall script succeeded: what the plug-in folder holds changed.
  void plugInChanged();

 private:
  void setStatus(Status status, QString version = {}, QString message = {});
  void runScript(const QString& script, QStringList args, int refreshDelayMs, Operation operation);
  void fail(Operation operation, QString message);

  PrivilegedRunner* const runner_;
  Scheduler& scheduler_;
  const Options options_;
  // Empty when the configured plug-in folder is unusable (not absolute).
  const QString installPath_;

  Status status_ = Status::unknown;
  QString version_;
  QString message_;
  Operation failedOperation_ = Operation::none;
  QString failure_;  // the failed operation's message
};

}  // namespace zv
