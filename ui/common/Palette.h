#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace zv::ui {

// The eleven colours every view takes its colours from; views use them as they are or at a reduced
// opacity (Qt.alpha in QML). They are fixed sRGB values with full opacity and never follow the
// desktop's light or dark appearance.
//
// In QML the singleton `ZvPalette` (ZvPalette.paper, …): QtQuick has a `Palette` type of its own,
// which would shadow ours. In C++ the static functions. Immutable: readable from any thread.
class Palette : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ZvPalette)
  QML_SINGLETON
  Q_PROPERTY(QColor paper READ paper CONSTANT)
  Q_PROPERTY(QColor paperShade READ paperShade CONSTANT)
  Q_PROPERTY(QColor hairline READ hairline CONSTANT)
  Q_PROPERTY(QColor ink READ ink CONSTANT)
  Q_PROPERTY(QColor inkSecondary READ inkSecondary CONSTANT)
  Q_PROPERTY(QColor inkMuted READ inkMuted CONSTANT)
  Q_PROPERTY(QColor accentBlue READ accentBlue CONSTANT)
  Q_PROPERTY(QColor accentBlueTint READ accentBlueTint CONSTANT)
  Q_PROPERTY(QColor accentAmber READ accentAmber CONSTANT)
  Q_PROPERTY(QColor accentAmberTint READ accentAmberTint CONSTANT)
  Q_PROPERTY(QColor alertRed READ alertRed CONSTANT)

 public:
  explicit Palette(QObject* parent = nullptr) : QObject(parent) {}

  static QColor paper();            // windows' and the popover's background
  static QColor paperShade();       // shaded areas
  static QColor hairline();         // borders and neutral fills
  static QColor ink();              // primary text; at 10 % over dividers
  static QColor inkSecondary();     // body text
  static QColor inkMuted();         // captions, hints, neutral statuses
  static QColor accentBlue();       // active, granted, done
  static QColor accentBlueTint();   // fill behind active elements
  static QColor accentAmber();      // attention, waiting
  static QColor accentAmberTint();  // fill behind attention boxes
  static QColor alertRed();         // errors
};

}  // namespace zv::ui
