// Test entry: a Qt application on the offscreen platform, in Qt's test mode for standard paths, so
// that no test touches the user's desktop, settings or display.

#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QStandardPaths::setTestModeEnabled(true);
  // No test, nor the application it starts, runs an audio host for a plug-in installed on the
  // machine; tests that want one name their own folder.
  qputenv("ZV_AUDIO_PLUGIN_DIR", "/nonexistent/zorvane-test-plugins");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
