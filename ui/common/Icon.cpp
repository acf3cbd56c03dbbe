/*
 * Turns the named SVG icons in the module's resources into recoloured SVG text, images or painted
 * Qt Quick items. iconSvg loads and recolours the text; renderIcon and IconItem both draw through
 * it. IconItem keeps the recoloured text and redraws it on every paint.
 */
#include "ui/common/Icon.h"

#include <QFile>
#include <QPainter>
#include <QQmlInfo>
#include <QSvgRenderer>

namespace zv::ui {

std::optional<QByteArray> iconSvg(const QString& name, const QColor& color) {
  QFile file(QStringLiteral(":/Zorvane/icons/%1.svg").arg(name));
  // The name checks run before the file is opened, so an empty name or one with a slash is refused
  // and only files directly under icons/ can be reached.
  if (name.isEmpty() || name.contains(u'/') || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray svg = file.readAll();
  // HexRgb leaves out alpha ("#rrggbb"), so the alpha is applied later as painter opacity.
  if (color.isValid()) svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  return svg;
}

std::optional<QImage> renderIcon(const QString& name, QSize size, const QColor& color) {
  const auto svg = iconSvg(name, color);
  if (!svg) return std::nullopt;
  QSvgRenderer renderer(*svg);
  if (!renderer.isValid()) return std::nullopt;
  if (size.isEmpty()) size = renderer.defaultSize();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage's pixels are undefined, so it is cleared to transparent before drawing.
  image.fill(Qt::transparent);
  {
    // Ends before the image is handed out.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (color.isValid()) painter.setOpacity(color.alphaF());
    renderer.render(&painter);
  }
  return image;
}

IconItem::IconItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(size_, size_);
}

void IconItem::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  reload();
  Q_EMIT nameChanged();
}

void IconItem::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  reload();
  Q_EMIT colorChanged();
}

void IconItem::setSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  setImplicitSize(size_, size_);
  Q_EMIT sizeChanged();
}

// Called on both name and colour changes because the colour is written into svg_; a missing icon
// leaves svg_ empty, which paint skips.
void IconItem::reload() {
  const auto svg = iconSvg(name_, color_);
  svg_ = svg.value_or(QByteArray());
  if (!svg && !name_.isEmpty()) qmlWarning(this) << "no icon named " << name_;
  update();
}

void IconItem::paint(QPainter* painter) {
  if (svg_.isEmpty()) return;
  QSvgRenderer renderer(svg_);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setOpacity(color_.alphaF());
  // Draws into the item's current width and height, which can differ from size_, since size only
  // sets the implicit size.
  renderer.render(painter, QRectF(0, 0, width(), height()));
}

}  // namespace zv::ui
