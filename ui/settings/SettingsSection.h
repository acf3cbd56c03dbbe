#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <span>

namespace zv::ui {

// The five sections of the settings window, in sidebar order. Raw values equal the case names.
enum class SettingsSection { general, profiles, account, permissions, about };

// What the window shows for a section: the sidebar's title and symbol (an icon of ui/icons), the
// detail column's eyebrow (shown in capitals) and headline, and the pane's file under ui/.
struct SettingsSectionInfo {
  SettingsSection section;
  const char* rawValue;
  const char* title;     // UTF-8
  const char* symbol;
  const char* eyebrow;
  const char* headline;  // UTF-8
  const char* pane;
};

// Every section, in declaration order.
std::span<const SettingsSectionInfo> allSettingsSections();
const SettingsSectionInfo& settingsSectionInfo(SettingsSection section);
// Exact, case-sensitive; any other text is no section.
std::optional<SettingsSection> settingsSectionFromRawValue(const QString& raw);

// The application's short version (QCoreApplication::applicationVersion, which the executable sets
// to ZV_VERSION), or "0.1.0" when it has none.
QString appShortVersion();
// The build number the application was built with, or "1" when it has none.
QString appBuildNumber();

// The settings window's chosen section and what the window shows for it. A view sets `section`
// (a raw value); an unknown raw value is ignored, so the section stays where it was (`general`
// at first).
//
// Main thread only.
class SettingsViewController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString section READ section WRITE setSection NOTIFY sectionChanged)
  Q_PROPERTY(QVariantList sections READ sections CONSTANT)
  Q_PROPERTY(QString eyebrow READ eyebrow NOTIFY sectionChanged)
  Q_PROPERTY(QString headline READ headline NOTIFY sectionChanged)
  Q_PROPERTY(QUrl paneUrl READ paneUrl NOTIFY sectionChanged)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)

 public:
  explicit SettingsViewController(QObject* parent = nullptr);

  QString section() const;
  // Notifies only when the section changes: choosing the current one again changes nothing.
  void setSection(const QString& raw);

  // One map per section, in sidebar order: "rawValue", "title", "symbol".
  QVariantList sections() const;
  QString eyebrow() const;
  QString headline() const;
  // The section's pane, a view of the module (qrc:/Zorvane/settings/general/GeneralPane.qml).
  QUrl paneUrl() const;
  // The sidebar's footer: "v" and appShortVersion().
  QString versionText() const;

 Q_SIGNALS:
  void sectionChanged();

 private:
  SettingsSection section_ = SettingsSection::general;
};

}  // namespace zv::ui
