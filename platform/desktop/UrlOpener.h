#pragma once

#include <QUrl>

namespace zv {

// Opens an address with the desktop's default handler (a web page in the default browser).
// Main thread only.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Whether a handler took the address; callers that don't care may ignore it.
  virtual bool open(const QUrl& url) = 0;
};

// QDesktopServices::openUrl, which hands the address to xdg-open or the desktop portal.
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool open(const QUrl& url) override;
};

}  // namespace zv
