#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace zv::ui {

// Our icons are SVG files in the module's resources (qrc:/Zorvane/icons/NAME.svg), named after the
// symbols the views ask for ("envelope.fill", "MenubarIcon-real"). A drawing that paints in
// "currentColor" takes the colour it is asked for; the others keep their own colours.

// The icon's SVG text with "currentColor" replaced by `color` when it is valid; nothing when there
// is no such icon.
std::optional<QByteArray> iconSvg(const QString& name, const QColor& color = QColor());

// The icon NAME drawn at `size` device pixels; nothing when there is no such icon or it can't be
// drawn.
std::optional<QImage> renderIcon(const QString& name, QSize size, const QColor& color = QColor());

// An icon in a view: `Icon { name: "envelope.fill"; color: ZvPalette.accentBlue; size: 11 }`, a
// square of `size` logical pixels. An unknown name draws nothing and warns once.
class IconItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(Icon)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)

 public:
  explicit IconItem(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  qreal size() const { return size_; }
  void setSize(qreal size);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void nameChanged();
  void colorChanged();
  void sizeChanged();

 private:
  void reload();

  QString name_;
  QColor color_ = Qt::black;
  qreal size_ = 11;
  QByteArray svg_;
};

}  // namespace zv::ui
