// The reference for ui_cost: a bare Qt tray application whose popover is a small Qt Quick window,
// as a few lines of Qt make it, with Qt's default rendering. Prints the same figures as ui_cost
// for the steps both have: start, the popover's first opening, the popover open at rest.

#include "bench/ProcessCost.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>


#include <memory>

namespace {

constexpr char kPopover[] = R"(
import QtQuick
Window {
    width: 360; height: 420
    flags: Qt.Tool | Qt.FramelessWindowHint
    color: "#f6f4ef"
    Column {
        x: 16; y: 16; spacing: 10
        Text { text: "Reference"; font.pixelSize: 22 }
        Text { text: "A popover of a few lines"; font.pixelSize: 12; color: "#666" }
        Rectangle { width: 328; height: 60; radius: 4; border.width: 1; border.color: "#ccc"; color: "#fff" }
        Rectangle { width: 328; height: 32; radius: 4; color: "#2b5fd9"
            Text { anchors.centerIn: parent; text: "Quit"; color: "white" } }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
  const double mainAt = zv::bench::wallMs();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QQmlEngine engine;
  QSystemTrayIcon tray;  // shown only where the desktop has a tray
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray.show();
  {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
  }
  zv::bench::report("ready_ms", zv::bench::wallMs() - mainAt);
  zv::bench::settle(500);
  zv::bench::reportMemory("start");

  // The click: the popover is made and shown.
  const double cpu0 = zv::bench::cpuMs();
  const double wall0 = zv::bench::wallMs();
  QQmlComponent component(&engine);
  component.setData(kPopover, QUrl());
  std::unique_ptr<QObject> popover(component.create());
  auto* window = qobject_cast<QQuickWindow*>(popover.get());
  if (!window) {
    std::fprintf(stderr, "ui_reference: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  window->show();
  const double frameAt = zv::bench::waitForFrame(window);
  zv::bench::settle(300);
  zv::bench::report("popover_open_cpu_ms", zv::bench::cpuMs() - cpu0);
  zv::bench::report("popover_open_frame_ms", frameAt - wall0);
  zv::bench::reportMemory("popover");
  zv::bench::report("popover_threads", zv::bench::threadCount());

  // The popover open at rest.
  const double cpu1 = zv::bench::cpuMs();
  const long long switches1 = zv::bench::contextSwitches();
  const double wall1 = zv::bench::wallMs();
  zv::bench::settle(3000);
  const double seconds = (zv::bench::wallMs() - wall1) / 1000.0;
  zv::bench::report("agent_cpu_percent", (zv::bench::cpuMs() - cpu1) / (10.0 * seconds));
  zv::bench::report("agent_wakeups_per_s", double(zv::bench::contextSwitches() - switches1) / seconds);
  return 0;
}
