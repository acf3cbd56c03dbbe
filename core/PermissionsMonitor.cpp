/*
 * Keeps cached microphone and screen-recording states in step with the permission layer: refresh()
 * reads both, derives the restart flag, and emits changed() only when one of the three differs.
 * The constructor reads once and polls only when the layer can change; a microphone answer comes
 * back through a main-thread task.
 */
#include "core/PermissionsMonitor.h"

#include "platform/permissions/PermissionLayer.h"
#include "platform/tasks/MainThread.h"
#include "platform/tasks/Scheduler.h"

#include <QCoreApplication>
#include <QMetaEnum>

namespace zv {

QString PermissionsMonitor::rawValue(Status status) {
  // Uses the Q_ENUM metadata, so the text is the enumerator's name, such as "notDetermined".
  return QString::fromLatin1(QMetaEnum::fromType<Status>().valueToKey(int(status)));
}

std::optional<PermissionsMonitor::Status> PermissionsMonitor::statusFromRawValue(const QString& raw) {
  // Empty or differently cased text matches no name.
  for (Status s : {Status::granted, Status::denied, Status::notDetermined}) {
    if (raw == rawValue(s)) return s;
  }
  return std::nullopt;
}

PermissionsMonitor::Status PermissionsMonitor::microphoneStatus(int authorization) {
  switch (authorization) {
    case PermissionLayer::authorized: return Status::granted;
    // Restricted and denied both count as refusal; any other value is still an open question.
    case PermissionLayer::restricted:
    case PermissionLayer::denied: return Status::denied;
    default: return Status::notDetermined;
  }
}

PermissionsMonitor::PermissionsMonitor(PermissionLayer& layer, Scheduler& scheduler, QObject* parent)
    : QObject(parent), layer_(layer) {
  refresh();
  if (layer_.canChange()) repeatEvery(scheduler, kPollMs, this, [this] { refresh(); });
}

void PermissionsMonitor::refresh() {
  const Status microphone = microphoneStatus(layer_.microphoneAuthorization());
  const bool screen = layer_.screenCapturePreflight();
  const Status screenRecording = screen ? Status::granted : Status::notDetermined;
  // Depends on the session flag, which requestScreenRecording sets before its own refresh.
  const bool needsRestart = !screen && didRequestScreenThisSession_;
  if (microphone == microphone_ && screenRecording == screenRecording_ &&
      needsRestart == screenRecordingNeedsRestart_) {
    return;
  }
  microphone_ = microphone;
  screenRecording_ = screenRecording;
  screenRecordingNeedsRestart_ = needsRestart;
  Q_EMIT changed();
}

void PermissionsMonitor::requestMicrophone() {
  layer_.requestMicrophoneAccess([monitor = QPointer(this)](bool) { refreshAfterPrompt(monitor); });
}

void PermissionsMonitor::refreshAfterPrompt(QPointer<PermissionsMonitor> monitor) {
  // The QPointer is checked on the main thread, so a monitor destroyed before the task runs is
  // skipped.
  postTo(QCoreApplication::instance(), [monitor] {
    if (monitor) monitor->refresh();
  });
}

void PermissionsMonitor::requestScreenRecording() {
  didRequestScreenThisSession_ = true;
  layer_.requestScreenCaptureAccess();
  refresh();
}

}  // namespace zv
