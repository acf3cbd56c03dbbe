#include "core/DriverInstaller.h"

#include "platform/privileged/PrivilegedRunner.h"
#include "platform/tasks/Scheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <string_view>

namespace zv {

namespace {

// The opening both scripts share: their checks of the plug-in folder, so that uninstalling
// removes only from a folder install would have used. pkexec keeps the caller's umask, so the
// scripts set their own, and they leave nothing that another account could change: every user's
// host loads what is installed. A plug-in folder is used only when no one but root can change it:
// it and every folder above it must belong to root or to the account running the script (root
// itself under pkexec) and be writable by no one else; a folder above the plug-in folder may be a
// sticky one like /tmp, where others can't move what root owns. Folders are checked by their
// physical path (links resolved), which is then the only one used. A script that sets
// $not_done ("Nothing was installed") before it refuses starts its refusal with it.
constexpr char kScriptOpening[] = R"sh(set -e
umask 022
me=$(id -u)
refuse() {
  printf '%s: %s\n' "$not_done" "$1" >&2
  exit 4
}
# Sets $owner and $mode to the uid and mode of $1, itself when it is a link.
stat_of() {
  info=$(stat -c '%u %f' -- "$1")
  owner=${info% *} mode=$((0x${info#* }))
}
# Sets $physical to the folder $1's path with every link resolved. The trailing "." keeps a path
# that ends in a newline whole.
resolve() {
  physical=$(cd -P -- "$1" && pwd -P && echo .)
  physical=${physical%??}
}
# Refuses unless the folder $1, a physical path, and every folder above it belong to root and no
# one else can write them; $2 is "above" when $1 lies above the plug-in folder.
check_folders() {
  dir=$1 place=$2
  while :; do
    stat_of "$dir"
    if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
      refuse "$dir belongs to uid $owner. The plug-in folder and every folder above it must belong to root."
    fi
    if [ $((mode & 022)) != 0 ] && { [ "$place" != above ] || [ $((mode & 01000)) = 0 ]; }; then
      refuse "$dir is writable by others. The plug-in folder and every folder above it must be writable only by root."
    fi
    [ "$dir" != / ] || return 0
    dir=${dir%/*} place=above
    dir=${dir:-/}
  done
}
)sh";

// $1 the resource copy, $2 the install path; after kScriptOpening.
// The script changes no folder it did not create: the plug-in folder's missing levels are made
// 0755, one at a time, so a level someone else made first is not taken for ours. The bundle's
// content is copied under a temporary name in the plug-in folder (the host loads only names ending
// in ".driver") and renamed into place, so the host never sees half a copy. The bundle may itself
// be a link to its folder; a link, device or pipe inside it is refused, as root would otherwise
// install what the link points to or a node the user made.
constexpr char kInstallScript[] = R"sh(src=$1 name=${2##*/} folder=${2%/*}
not_done='Nothing was installed'
# The deepest level of the plug-in folder that exists, and the levels still missing below it.
top=${folder:-/} missing=
while [ ! -e "$top" ] && [ ! -L "$top" ]; do
  missing=/${top##*/}$missing top=${top%/*}
  top=${top:-/}
done
[ -d "$top" ] || refuse "$top is not a folder."
resolve "$top"
top=$physical
# Nothing is made in a folder that is refused.
[ -z "$missing" ] || check_folders "$top" above
folder=${top%/}
while [ -n "$missing" ]; do
  missing=${missing#/}
  level=${missing%%/*}
  missing=${missing#"$level"}
  folder=$folder/$level
  mkdir -m 0755 -- "$folder"
done
folder=${folder:-/}
check_folders "$folder" own
dest=${folder%/}/$name
old=
tmp=$(mktemp -d -- "$folder/.ZorvaneDriver.XXXXXX.tmp")
trap 'rm -rf -- "$tmp" ${old:+"$old"}' EXIT
cp -R -- "$src/." "$tmp"
odd=$(find "$tmp" ! -type f ! -type d -print -quit)
if [ -n "$odd" ]; then
  echo "The plug-in bundle holds a link or special file (${odd#"$tmp"/}), so it was not installed." >&2
  exit 3
fi
chmod -R u=rwX,go=rX -- "$tmp"
if [ -e "$dest" ] || [ -L "$dest" ]; then
  old=$(mktemp -d -- "$folder/.ZorvaneDriver.XXXXXX.old")
  mv -- "$dest" "$old/"
fi
if ! mv -T -- "$tmp" "$dest"; then
  # The old copy goes back rather than out with the temporary folders.
  [ -z "$old" ] || mv -T -- "$old/$name" "$dest"
  exit 1
fi
)sh";

// $1 the install path; after kScriptOpening.
// Nothing at the install path is nothing to do. Otherwise root removes only what install would
// have put there: a folder named like the bundle, in a plug-in folder that passes install's
// checks (by its physical path, the one then used), that is not a link and that no one but root
// can change. Anything else is refused in words and left as it is.
constexpr char kUninstallScript[] = R"sh(name=${1##*/} folder=${1%/*}
not_done='Nothing was removed'
[ -e "$1" ] || [ -L "$1" ] || exit 0
[ "$name" = ZorvaneDriver.driver ] || refuse "$1 is not named ZorvaneDriver.driver, the plug-in bundle's name."
resolve "${folder:-/}"
check_folders "$physical" own
dest=${physical%/}/$name
[ ! -L "$dest" ] || refuse "$dest is a link, not an installed plug-in bundle."
[ -d "$dest" ] || refuse "$dest is not a folder, not an installed plug-in bundle."
stat_of "$dest"
if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
  refuse "$dest belongs to uid $owner. An installed plug-in bundle belongs to root."
fi
if [ $((mode & 022)) != 0 ]; then
  refuse "$dest is writable by others. An installed plug-in bundle is writable only by root."
fi
rm -rf -- "$dest"
)sh";

static_assert(std::string_view(kUninstallScript).find(DriverInstaller::kBundleName) != std::string_view::npos,
              "the uninstall script removes only the bundle's own name");

// What the user reads when the script did not run or failed: the elevation tool's refusals in
// words of our own (what happened, what to do), else what the script said.
QString failureMessage(const PrivilegedResult& result, DriverInstaller::Operation operation) {
  const bool install = operation == DriverInstaller::Operation::install;
  const QString notDone = install ? QStringLiteral("Nothing was installed: ") : QStringLiteral("Nothing was removed: ");
  switch (result.failure) {
    case PrivilegedFailure::dismissed:
      return notDone + QStringLiteral("the authentication prompt was dismissed. Choose Try again and enter an "
                                      "administrator's password.");
    case PrivilegedFailure::notAuthorized:
      return notDone + QStringLiteral("administrator rights were refused, or no authentication agent is running in "
                                      "this desktop session. Start your desktop's authentication agent or ask an "
                                      "administrator, then choose Try again.");
    case PrivilegedFailure::cannotStart:
      return notDone + QStringLiteral("pkexec, which asks for administrator rights, could not be started. Install "
                                      "the pkexec package (sudo apt install pkexec), then choose Try again.");
    case PrivilegedFailure::scriptFailed: break;
  }
  if (!result.message.isEmpty()) return result.message;
  return install ? QStringLiteral("Install failed") : QStringLiteral("Uninstall failed");
}

QString script(const char* body) {
  return QString::fromLatin1(kScriptOpening) + QString::fromLatin1(body);
}

QString cleanAbsolute(const QString& folder) {
  if (!QDir::isAbsolutePath(folder)) return {};
  return QDir::cleanPath(folder);
}

}  // namespace

QString DriverInstaller::configuredPluginFolder() {
  const QString configured = qEnvironmentVariable(kAudioPlugInFolderVariable);
  return configured.isEmpty() ? QString::fromUtf8(kAudioPlugInFolder) : configured;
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
    setStatus(failedOperation_ == Operation::none ? Status::missing : Status::error, {}, failure_);
    return;
  }
  setStatus(Status::installed, bundleVersion(installPath_ + QStringLiteral("/Contents/Info.plist")), failure_);
}

void DriverInstaller::fail(Operation operation, QString message) {
  failedOperation_ = operation;
  failure_ = std::move(message);
  refreshStatus();
}

void DriverInstaller::installDriver() {
  if (status_ == Status::installing) return;
  const std::optional<QString> resource = options_.resourceBundle ? options_.resourceBundle() : std::nullopt;
  if (!resource) {
    fail(Operation::install, QString::fromUtf8(kMissingResourceMessage));
    return;
  }
  runScript(script(kInstallScript), {*resource, installPath_}, kInstallRefreshMs, Operation::install);
}

void DriverInstaller::uninstallDriver() {
  if (status_ == Status::installing) return;
  runScript(script(kUninstallScript), {installPath_}, kUninstallRefreshMs, Operation::uninstall);
}

void DriverInstaller::runScript(const QString& script, QStringList args, int refreshDelayMs, Operation operation) {
  if (installPath_.isEmpty()) {
    refreshStatus();  // says why
    return;
  }
  failedOperation_ = Operation::none;
  failure_.clear();
  setStatus(Status::installing);
  if (!runner_) {
    fail(operation, failureMessage({}, operation));
    return;
  }
  runner_->run(script, args, this, [this, refreshDelayMs, operation](const PrivilegedResult& result) {
    if (!result.ok) {
      fail(operation, failureMessage(result, operation));
      return;
    }
    Q_EMIT plugInChanged();
    scheduler_.after(refreshDelayMs, this, [this] { refreshStatus(); });
  });
}

}  // namespace zv
