// A bare Qt tray application: an icon in the tray (a small window where there is no tray, as the
// application does), nothing else. scripts/idle.sh measures it beside the application at rest.
#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::darkGray);
  QSystemTrayIcon tray{QIcon(pixmap)};
  QWidget window;
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray.show();
  } else {
    window.resize(320, 200);
    window.show();
  }
  return app.exec();
}
