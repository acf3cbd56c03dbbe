/*
 * Defines the eleven palette colours; each call builds a new QColor from fixed sRGB float
 * components.
 */
#include "ui/common/Palette.h"

namespace zv::ui {

namespace {
// Alpha is fixed at 1 here, so every palette colour is fully opaque, and any reduced opacity is
// left to the views.
QColor rgb(float r, float g, float b) { return QColor::fromRgbF(r, g, b, 1.0f); }
}  // namespace

QColor Palette::paper() { return rgb(0.984f, 0.98f, 0.965f); }
QColor Palette::paperShade() { return rgb(0.957f, 0.953f, 0.929f); }
QColor Palette::hairline() { return rgb(0.91f, 0.902f, 0.866f); }
QColor Palette::ink() { return rgb(0.09f, 0.11f, 0.18f); }
QColor Palette::inkSecondary() { return rgb(0.26f, 0.275f, 0.33f); }
QColor Palette::inkMuted() { return rgb(0.45f, 0.46f, 0.5f); }
QColor Palette::accentBlue() { return rgb(0.165f, 0.42f, 0.7f); }
QColor Palette::accentBlueTint() { return rgb(0.87f, 0.92f, 0.985f); }
QColor Palette::accentAmber() { return rgb(0.78f, 0.53f, 0.14f); }
QColor Palette::accentAmberTint() { return rgb(0.985f, 0.93f, 0.825f); }
QColor Palette::alertRed() { return rgb(0.82f, 0.22f, 0.13f); }

}  // namespace zv::ui
