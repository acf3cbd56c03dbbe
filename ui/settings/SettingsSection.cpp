/*
 * Holds the fixed table of settings sections, the lookups over it, the version and build strings,
 * and the settings window controller. The controller stores only a section value, and each
 * eyebrow, headline and pane URL is read from the table on every call. That is why the single
 * sectionChanged signal covers all of them.
 */
#include "ui/settings/SettingsSection.h"

#include "ui/UiModule.h"

#include <QCoreApplication>

#include <array>

namespace zv::ui {

namespace {

// Entries must stay in the enum's order because settingsSectionInfo indexes this array by the
// enum's value. For example, permissions (value 3) reads the fourth entry, so reordering one
// without the other shows the wrong section.
constexpr std::array<SettingsSectionInfo, 5> kSections{{
    {SettingsSection::general, "general", "General", "slider.horizontal.3", "Behaviour",
     "How Zorvane behaves.", "settings/general/GeneralPane.qml"},
    {SettingsSection::profiles, "profiles", "Profiles", "person.2", "Roster", "One you for every meeting.",
     "settings/profiles/ProfilesPane.qml"},
    {SettingsSection::account, "account", "Account & License", "person.crop.circle", "Subscription",
     "Your account & subscription.", "settings/account/AccountPane.qml"},
    {SettingsSection::permissions, "permissions", "Permissions", "lock.shield", "Access",
     "Linux has to let us in.", "settings/permissions/PermissionsPane.qml"},
    {SettingsSection::about, "about", "About", "info.circle", "App", "Zorvane for Linux.",
     "settings/about/AboutPane.qml"},
}};

}  // namespace

std::span<const SettingsSectionInfo> allSettingsSections() { return kSections; }

const SettingsSectionInfo& settingsSectionInfo(SettingsSection section) {
  // No bounds check: the section must be one of the five enum values.
  return kSections[static_cast<std::size_t>(section)];
}

std::optional<SettingsSection> settingsSectionFromRawValue(const QString& raw) {
  for (const auto& s : kSections) {
    // A linear search with an exact, case-sensitive comparison, so "General" matches nothing and
    // gives nullopt.
    if (raw == QLatin1String(s.rawValue)) return s.section;
  }
  return std::nullopt;
}

QString appShortVersion() {
  const QString version = QCoreApplication::applicationVersion();
  // A build that sets no application version still shows "0.1.0".
  return version.isEmpty() ? QStringLiteral("0.1.0") : version;
}

QString appBuildNumber() {
#ifdef ZV_BUILD_NUMBER
  const QString build = QStringLiteral(ZV_BUILD_NUMBER);
  // A ZV_BUILD_NUMBER that is defined but empty also falls through to "1".
  if (!build.isEmpty()) return build;
#endif
  return QStringLiteral("1");
}

SettingsViewController::SettingsViewController(QObject* parent) : QObject(parent) {}

QString SettingsViewController::section() const {
  return QLatin1String(settingsSectionInfo(section_).rawValue);
}

void SettingsViewController::setSection(const QString& raw) {
  const auto section = settingsSectionFromRawValue(raw);
  // An unknown raw value or the current section returns without touching section_ or emitting.
  if (!section || *section == section_) return;
  section_ = *section;
  Q_EMIT sectionChanged();
}

QVariantList SettingsViewController::sections() const {
  QVariantList list;
  for (const auto& s : kSections) {
    // title is decoded as UTF-8 because it may hold non-ASCII text; rawValue and symbol are read
    // as Latin-1.
    list.append(QVariantMap{{QStringLiteral("rawValue"), QLatin1String(s.rawValue)},
                            {QStringLiteral("title"), QString::fromUtf8(s.title)},
                            {QStringLiteral("symbol"), QLatin1String(s.symbol)}});
  }
  return list;
}

QString SettingsViewController::eyebrow() const {
  return QString::fromUtf8(settingsSectionInfo(section_).eyebrow);
}

QString SettingsViewController::headline() const {
  return QString::fromUtf8(settingsSectionInfo(section_).headline);
}

QUrl SettingsViewController::paneUrl() const { return viewUrl(QLatin1String(settingsSectionInfo(section_).pane)); }

QString SettingsViewController::versionText() const { return u'v' + appShortVersion(); }

}  // namespace zv::ui
