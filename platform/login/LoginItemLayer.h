#pragma once

#include <QString>

#include <optional>

namespace zv {

// Whether the desktop starts the application when the user logs in, and the switch for it.
//
// Main thread only.
class LoginItemLayer {
 public:
  virtual ~LoginItemLayer() = default;
  // Whether the login item is registered and enabled; anything else (absent, disabled by the
  // user in the desktop's own settings, unreadable) is false.
  virtual bool isEnabled() const = 0;
  // Registers (enabled) or unregisters the application. Returns the system's description of the
  // failure, or nothing on success.
  virtual std::optional<QString> setEnabled(bool enabled) = 0;
};

// An XDG autostart entry, `<config home>/autostart/zorvane.desktop`, that starts `program`.
// `configHome` is $XDG_CONFIG_HOME (or ~/.config) in the application, a temporary folder in
// tests. The entry is written whole through a temporary file, so a failed write leaves no
// half-written entry.
class XdgAutostartLoginItem final : public LoginItemLayer {
 public:
  XdgAutostartLoginItem(QString configHome, QString program);
  // The user's configuration folder and this executable.
  static XdgAutostartLoginItem standard();

  // Enabled when the entry is there, not turned off by the desktop, and its Exec starts `program`
  // (by this path, or another name for the same file).
  bool isEnabled() const override;
  std::optional<QString> setEnabled(bool enabled) override;

  QString entryPath() const;
  // The program an Exec value starts: its first argument, unquoted and unescaped.
  static QString execProgram(const QString& execValue);
  // The Exec value that runs `program` with no arguments, quoted and escaped as desktop entries
  // require.
  static QString execValue(const QString& program);

 private:
  bool startsProgram(const QString& execValue) const;

  QString configHome_;
  QString program_;
};

}  // namespace zv
