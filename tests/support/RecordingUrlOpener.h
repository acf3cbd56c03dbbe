#pragma once

#include "platform/desktop/UrlOpener.h"

#include <vector>

namespace zv::test {

// Opens nothing; remembers every address it was asked to open.
class RecordingUrlOpener final : public UrlOpener {
 public:
  bool open(const QUrl& url) override {
    opened.push_back(url);
    return true;
  }

  std::vector<QUrl> opened;
};

}  // namespace zv::test
