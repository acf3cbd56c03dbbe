#include "core/DriverInstaller.h"

#include "platform/privileged/PrivilegedRunner.h"
#include "platform/tasks/Scheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace zv {

namespace {

// $1 the resource copy, $2 the install path.
constexpr char kInstallScript[] = R"sh(set -e
src=$1 dest=$2
rm -rf -- "$dest"
mkdir -p -- "$(dirname -- "$dest")"
cp -R -- "$src" "$dest"
)sh";

// $1 the install path.
constexpr char kUninstallScript[] = R"sh(set -e
dest=$1
rm -rf -- "$dest"
)sh";

QString cleanAbsolute(const QString& folder) {
  if (!QDir::isAbsolutePath(folder)) return {};
  return QDir::cleanPath(folder);
}

}  // namespace

QString DriverInstaller::configuredPluginFolder() {
  const QString configured = qEnvironmentVariable("ZV_AUDIO_PLUGIN_DIR");
  return configured.isEmpty() ? QString::fromUtf8(kDefaultPluginFolder) : configured;
}

std::optional<QString> DriverInstaller::standardResourceBundle() {
  const QString dir = QCoreApplication::applicationDirPath();
  const QString bundle = QString::fromUtf8(kBundleName);
  for (const QString& candidate : {dir + u'/' + bundle, dir + QStringLiteral("/plugin/") + bundle,
                                   dir + QStringLiteral("/../lib/zorvane/") + bundle}) {
    if (QFileInfo(candidate).isDir()) return QDir::cleanPath(candidate);
  }
  return std::nullopt;
}

QString DriverInstaller::bundleVersion(const QString& infoPlistPath) {
  const QString unknown = QStringLiteral("?");
  QFile file(infoPlistPath);
  // A property list is small; a huge file is not one.
  if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * 1024) return unknown;
  QXmlStreamReader xml(&file);
  if (!xml.readNextStartElement() || xml.name() != u"plist") return unknown;
  if (!xml.readNextStartElement() || xml.name() != u"dict") return unknown;
  // The dictionary alternates <key> elements and their values.
  while (xml.readNextStartElement()) {
    if (xml.name() != u"key") return unknown;
    const QString key = xml.readElementText();
    if (!xml.readNextStartElement()) return unknown;
    if (key == u"CFBundleShortVersionString") {
      if (xml.name() != u"string") return unknown;
      const QString version = xml.readElementText();
      return xml.hasError() ? unknown : version;
    }
    xml.skipCurrentElement();
  }
  return unknown;
}

DriverInstaller::DriverInstaller(PrivilegedRunner* runner, Scheduler& scheduler, Options options, QObject* parent)
    : QObject(parent),
      runner_(runner),
      scheduler_(scheduler),
      options_(std::move(options)),
      installPath_(cleanAbsolute(options_.pluginFolder).isEmpty()
                       ? QString()
                       : cleanAbsolute(options_.pluginFolder) + u'/' + QString::fromUtf8(kBundleName)) {
  refreshStatus();
}

void DriverInstaller::setStatus(Status status, QString version, QString message) {
  status_ = status;
  version_ = std::move(version);
  message_ = std::move(message);
  Q_EMIT statusChanged();
}

void DriverInstaller::refreshStatus() {
  if (installPath_.isEmpty()) {
    setStatus(Status::error, {}, QStringLiteral("The plug-in folder is not an absolute path: %1").arg(options_.pluginFolder));
    return;
  }
  const QFileInfo bundle(installPath_);
  if (!bundle.exists() && !bundle.isSymLink()) {
    setStatus(Status::missing);
    return;
  }
  setStatus(Status::installed, bundleVersion(installPath_ + QStringLiteral("/Contents/Info.plist")));
}

void DriverInstaller::installDriver() {
  if (status_ == Status::installing) return;
  const std::optional<QString> resource = options_.resourceBundle ? options_.resourceBundle() : std::nullopt;
  if (!resource) {
    setStatus(Status::error, {}, QString::fromUtf8(kMissingResourceMessage));
    return;
  }
  runScript(QString::fromLatin1(kInstallScript), {*resource, installPath_}, kInstallRefreshMs, QStringLiteral("Install failed"));
}

void DriverInstaller::uninstallDriver() {
  if (status_ == Status::installing) return;
  runScript(QString::fromLatin1(kUninstallScript), {installPath_}, kUninstallRefreshMs, QStringLiteral("Uninstall failed"));
}

void DriverInstaller::runScript(const QString& script, QStringList args, int refreshDelayMs,
                                const QString& defaultError) {
  if (installPath_.isEmpty()) {
    refreshStatus();  // says why
    return;
  }
  setStatus(Status::installing);
  if (!runner_) {
    setStatus(Status::error, {}, defaultError);
    return;
  }
  runner_->run(script, args, this, [this, refreshDelayMs, defaultError](const PrivilegedResult& result) {
    if (!result.ok) {
      setStatus(Status::error, {}, result.message.isEmpty() ? defaultError : result.message);
      return;
    }
    Q_EMIT plugInChanged();
    scheduler_.after(refreshDelayMs, this, [this] { refreshStatus(); });
  });
}

}  // namespace zv
