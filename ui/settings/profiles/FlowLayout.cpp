/*
 * Lays out children in wrapping rows. A single template walk applies the wrapping rule, and the
 * two free functions run it either to measure the height or to collect each child's corner.
 * FlowLayout gathers its visible, sized children in updatePolish and places them against its own
 * width. It then sets each child's position and size, and its own implicit size. Added or removed
 * children, changes to a child's implicit size or visibility, spacing changes and width changes
 * only call polish(), so several triggers collapse into one layout at the next polish.
 */
#include "ui/settings/profiles/FlowLayout.h"

#include <algorithm>

namespace zv::ui {

namespace {

// One walk of the rule; `place` receives each child's corner relative to (0, 0). Answers the
// height of the rows.
template <class Place>
qreal walk(std::span<const QSizeF> sizes, qreal width, qreal spacing, Place place) {
  // x is where the next child would start and already holds the spacing after the previous child.
  // Example with width 100, spacing 10 and widths 40, 40, 30: the second child sits at 50 and ends
  // at 90. The third would end at 130, so it wraps to y = rowHeight + 10.
  qreal x = 0, y = 0, rowHeight = 0;
  for (const QSizeF& size : sizes) {
    // Strict comparison, so a right edge exactly at the width stays. A first child wider than the
    // width wraps at once, so it lands at y = 0 + spacing.
    if (width < x + size.width()) {
      y += rowHeight + spacing;
      x = 0;
      rowHeight = 0;
    }
    place(QPointF(x, y));
    x += size.width() + spacing;
    rowHeight = std::max(rowHeight, size.height());
  }
  // No spacing is added below the last row; with no children the height is 0.
  return y + rowHeight;
}

}  // namespace

QSizeF flowSizeThatFits(std::span<const QSizeF> idealSizes, qreal width, qreal spacing) {
  // The no-op placer turns the walk into a pure measurement.
  return {width, walk(idealSizes, width, spacing, [](QPointF) {})};
}

std::vector<QPointF> flowPlace(std::span<const QSizeF> idealSizes, const QRectF& bounds, qreal spacing) {
  std::vector<QPointF> corners;
  corners.reserve(idealSizes.size());
  // The walk gets bounds.width() as its width, and its corners, relative to (0, 0), are shifted by
  // the bounds' top-left.
  walk(idealSizes, bounds.width(), spacing, [&](QPointF at) { corners.push_back(bounds.topLeft() + at); });
  return corners;
}

FlowLayout::FlowLayout(QQuickItem* parent) : QQuickItem(parent) {}

void FlowLayout::setSpacing(qreal spacing) {
  // Setting the same spacing emits nothing and schedules no layout.
  if (spacing == spacing_) return;
  spacing_ = spacing;
  Q_EMIT spacingChanged();
  polish();
}

std::vector<QQuickItem*> FlowLayout::placedChildren() const {
  std::vector<QQuickItem*> placed;
  for (QQuickItem* child : childItems()) {
    // Only a child whose implicit width and height are both 0 is skipped; one positive dimension
    // is enough to be placed.
    const bool sized = child->implicitWidth() > 0 || child->implicitHeight() > 0;
    if (child->isVisible() && sized) placed.push_back(child);
  }
  return placed;
}

void FlowLayout::updatePolish() {
  const std::vector<QQuickItem*> children = placedChildren();
  std::vector<QSizeF> sizes;
  sizes.reserve(children.size());
  // Sums the widths with spacing only between children: widths 40 and 30 at spacing 10 give 80.
  qreal oneRow = 0;
  for (QQuickItem* child : children) {
    sizes.emplace_back(child->implicitWidth(), child->implicitHeight());
    oneRow += child->implicitWidth() + (oneRow > 0 ? spacing_ : 0);
  }
  const std::vector<QPointF> corners = flowPlace(sizes, QRectF(0, 0, width(), 0), spacing_);
  for (std::size_t i = 0; i < children.size(); ++i) {
    children[i]->setPosition(corners[i]);
    // Each child is forced to its implicit size.
    children[i]->setSize(sizes[i]);
  }
  // The height comes from a second walk over the same sizes and width, so it matches the rows just
  // placed.
  setImplicitSize(oneRow, flowSizeThatFits(sizes, width(), spacing_).height());
}

void FlowLayout::watch(QQuickItem* child) {
  // UniqueConnection stops a child that is added again from gaining duplicate connections.
  connect(child, &QQuickItem::implicitWidthChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
  connect(child, &QQuickItem::implicitHeightChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
  connect(child, &QQuickItem::visibleChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
}

void FlowLayout::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemChildAddedChange) {
    watch(data.item);
    polish();
  } else if (change == ItemChildRemovedChange) {
    // Drops every connection from the removed child to this layout, including the three made by
    // watch.
    disconnect(data.item, nullptr, this, nullptr);
    polish();
  }
  QQuickItem::itemChange(change, data);
}

void FlowLayout::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // Only a new width can change the wrapping, so other geometry changes schedule no layout.
  if (newGeometry.width() != oldGeometry.width()) polish();
}

}  // namespace zv::ui
