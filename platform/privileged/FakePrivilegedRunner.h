#pragma once

#include "platform/privileged/PrivilegedRunner.h"

#include <QPointer>

#include <vector>

namespace zv {

// Records each script and holds its completion until the test finishes it.
class FakePrivilegedRunner final : public PrivilegedRunner {
 public:
  struct Call {
    QString script;
    QStringList args;
    QPointer<QObject> context;
    Done done;
  };

  void run(const QString& script, const QStringList& args, QObject* context, Done done) override {
    calls.push_back({script, args, context, std::move(done)});
  }

  // Completes the oldest call not yet finished, as the main loop would.
  void finish(PrivilegedResult result) {
    for (Call& c : calls) {
      if (!c.done) continue;
      Done done = std::move(c.done);
      c.done = nullptr;
      if (c.context) done(result);
      return;
    }
  }

  std::vector<Call> calls;
};

}  // namespace zv
