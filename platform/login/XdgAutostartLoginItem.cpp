#include "platform/login/LoginItemLayer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zv {

XdgAutostartLoginItem::XdgAutostartLoginItem(QString configHome, QString program)
    : configHome_(std::move(configHome)), program_(std::move(program)) {}

XdgAutostartLoginItem XdgAutostartLoginItem::standard() {
  return XdgAutostartLoginItem(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                               QCoreApplication::applicationFilePath());
}

QString XdgAutostartLoginItem::entryPath() const {
  return configHome_ + QStringLiteral("/autostart/zorvane.desktop");
}

QString XdgAutostartLoginItem::execValue(const QString& program) {
  // Inside a quoted argument, " ` $ and \ take a backslash; % is doubled so that it is no field
  // code. The result is then a string value, whose own escapes apply on top (\\ \n \t \r).
  QString quoted = QStringLiteral("\"");
  for (QChar c : program) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    if (c == u'%') quoted += u'%';
    quoted += c;
  }
  quoted += u'"';
  QString value;
  for (QChar c : quoted) {
    if (c == u'\\') value += QStringLiteral("\\\\");
    else if (c == u'\n') value += QStringLiteral("\\n");
    else if (c == u'\t') value += QStringLiteral("\\t");
    else if (c == u'\r') value += QStringLiteral("\\r");
    else value += c;
  }
  return value;
}

bool XdgAutostartLoginItem::isEnabled() const {
  QFile file(entryPath());
  if (!file.open(QIODevice::ReadOnly)) return false;
  // Desktops turn an entry off without removing it: Hidden=true, or their own enabled key.
  bool inMainGroup = false;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine(64 * 1024).trimmed();
    if (line.startsWith('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) continue;
    const QByteArray key = line.left(eq).trimmed();
    const QByteArray value = line.mid(eq + 1).trimmed();
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

std::optional<QString> XdgAutostartLoginItem::setEnabled(bool enabled) {
  const QString path = entryPath();
  if (!enabled) {
    if (!QFileInfo::exists(path) || QFile::remove(path)) return std::nullopt;
    return QStringLiteral("cannot remove %1").arg(path);
  }
  const QString folder = QFileInfo(path).path();
  if (!QDir().mkpath(folder)) return QStringLiteral("cannot create the folder %1").arg(folder);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
  }
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Zorvane\n"
                            "Exec=%1\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(execValue(program_));
  file.write(entry.toUtf8());
  if (!file.commit()) return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
  return std::nullopt;
}

}  // namespace zv
