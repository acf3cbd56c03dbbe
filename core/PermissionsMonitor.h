#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace zv {

class PermissionLayer;
class Scheduler;

// Publishes whether the application has microphone and screen-recording access, re-reading both
// every kPollMs so that a change made outside the application shows without any action in it,
// and makes the two requests for the first-run wizard and the Permissions pane. A layer whose
// answers can't change (Linux: both always granted) is not polled: the application stays asleep
// at rest. Requests still re-read it.
//
// Screen recording is never `denied` (the preflight can't tell a refusal from an open question).
// `screenRecordingNeedsRestart` is true while access is missing after a request in this process:
// a grant takes effect only in a new process.
//
// The three fields are re-read together and notify together through changed(), only when one of
// them changed: a poll that finds nothing new notifies nobody.
//
// Main thread only, except refreshAfterPrompt(). `layer` and `scheduler` must outlive the monitor.
class PermissionsMonitor final : public QObject {
  Q_OBJECT
  Q_PROPERTY(Status microphone READ microphone NOTIFY changed)
  Q_PROPERTY(Status screenRecording READ screenRecording NOTIFY changed)
  Q_PROPERTY(bool screenRecordingNeedsRestart READ screenRecordingNeedsRestart NOTIFY changed)

 public:
  // Raw values equal the case names.
  enum class Status { granted, denied, notDetermined };
  Q_ENUM(Status)

  static constexpr int kPollMs = 500;

  static QString rawValue(Status status);
  // Exact, case-sensitive; any other text is no status.
  static std::optional<Status> statusFromRawValue(const QString& raw);
  // The platform's microphone authorisation value as a status (unknown values: notDetermined).
  static Status microphoneStatus(int authorization);

  // Reads both permissions once and starts the poll where the layer's answers can change.
  PermissionsMonitor(PermissionLayer& layer, Scheduler& scheduler, QObject* parent = nullptr);

  Status microphone() const { return microphone_; }
  Status screenRecording() const { return screenRecording_; }
  bool screenRecordingNeedsRestart() const { return screenRecordingNeedsRestart_; }
  bool didRequestScreenThisSession() const { return didRequestScreenThisSession_; }

  // Re-reads both permissions.
  Q_INVOKABLE void refresh();
  // Asks for microphone access; the fields change when the answer has come (or at the next poll).
  Q_INVOKABLE void requestMicrophone();
  // Asks for screen-recording access and re-reads at once.
  Q_INVOKABLE void requestScreenRecording();

  // The completion of a microphone request: ignores the answer and refreshes `monitor`, if it
  // still exists, in a main-thread task. Any thread; `monitor` is only looked at on the main
  // thread.
  static void refreshAfterPrompt(QPointer<PermissionsMonitor> monitor);

 Q_SIGNALS:
  void changed();

 private:
  PermissionLayer& layer_;
  Status microphone_ = Status::notDetermined;
  Status screenRecording_ = Status::notDetermined;
  bool screenRecordingNeedsRestart_ = false;
  bool didRequestScreenThisSession_ = false;
};

}  // namespace zv
