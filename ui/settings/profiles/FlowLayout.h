#pragma once

#include <QPointF>
#include <QQuickItem>
#include <QRectF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include <span>
#include <vector>

namespace zv::ui {

// The wrapping rule of the chip rows: children go left to right at their ideal sizes, separated by
// `spacing`; a child starts a new row when its right edge would cross the available width (landing
// exactly on it stays). Rows are `spacing` apart and as tall as their tallest child. A child wider
// than the width still starts a new row, also when it is the first, so the layout then begins with
// an empty row of height 0.

// The size the layout wants for `width` (infinity when the width is open): that width itself, and
// the height of its rows; (width, 0) without children.
QSizeF flowSizeThatFits(std::span<const QSizeF> idealSizes, qreal width, qreal spacing);

// Each child's top-left corner within `bounds`, in child order; the same walk as flowSizeThatFits
// with the bounds' right edge as the width.
std::vector<QPointF> flowPlace(std::span<const QSizeF> idealSizes, const QRectF& bounds, qreal spacing);

// A container that places its visible children by that rule at their implicit sizes, within its
// own width. Its implicit height is the height of the rows at its width; its implicit width puts
// every child on one row. Hidden children, and children without a size of their own (a
// Repeater), take no place. Layout runs at the next polish: ensurePolished() forces it.
//
// Main thread only.
class FlowLayout : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)

 public:
  explicit FlowLayout(QQuickItem* parent = nullptr);

  qreal spacing() const { return spacing_; }
  void setSpacing(qreal spacing);

 Q_SIGNALS:
  void spacingChanged();

 protected:
  void updatePolish() override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void watch(QQuickItem* child);
  std::vector<QQuickItem*> placedChildren() const;

  qreal spacing_ = 0;
};

}  // namespace zv::ui
