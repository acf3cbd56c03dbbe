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

QString XdgAutostartLoginItem::execProgram(const QString& value) {
  // The string value's own escapes first, then the quoting of the command line.
  QString line;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] != u'\\' || i + 1 == value.size()) {
      line += value[i];
      continue;
    }
    const QChar c = value[++i];
    line += c == u's' ? QChar(u' ') : c == u'n' ? QChar(u'\n') : c == u't' ? QChar(u'\t') : c == u'r' ? QChar(u'\r') : c;
  }
  QString program;
  qsizetype i = 0;
  while (i < line.size() && line[i] == u' ') ++i;
  if (i < line.size() && line[i] == u'"') {
    for (++i; i < line.size() && line[i] != u'"'; ++i) {
      if (line[i] == u'\\' && i + 1 < line.size()) ++i;
      program += line[i];
    }
  } else {
    for (; i < line.size() && line[i] != u' '; ++i) program += line[i];
  }
  return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

bool XdgAutostartLoginItem::startsProgram(const QString& execValue) const {
  QString named = execProgram(execValue);
  if (named.isEmpty()) return false;
  if (named == program_) return true;
  // The same file under another name (a link to it, a name found on the PATH) is this program too.
  if (!named.contains(u'/')) named = QStandardPaths::findExecutable(named);
  const QString canonical = QFileInfo(named).canonicalFilePath();
  return !canonical.isEmpty() && canonical == QFileInfo(program_).canonicalFilePath();
}

bool XdgAutostartLoginItem::isEnabled() const {
  QFile file(entryPath());
  if (!file.open(QIODevice::ReadOnly)) return false;
  // Desktops turn an entry off without removing it: Hidden=true, or their own enabled key.
  bool inMainGroup = false;
  bool startsThis = false;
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
    if (key == "Exec") startsThis = startsProgram(QString::fromUtf8(value));
  }
  // An entry left by a copy of the program that was moved or rebuilt elsewhere starts nothing of
  // ours: it counts as off, and switching on writes it anew.
  return startsThis;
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
