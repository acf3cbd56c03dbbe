/*
 * Opens an address through QDesktopServices and reports whether it succeeded.
 */
#include "platform/desktop/UrlOpener.h"

#include <QDesktopServices>

namespace zv {

bool DesktopUrlOpener::open(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace zv
