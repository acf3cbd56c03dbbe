#pragma once

#include <QFileDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace zv::ui {

// Asks the user for one or more existing files of any type, in the desktop's own file dialog where
// the platform theme offers one (GTK, the desktop portal, KDE) and in Qt's widget dialog otherwise.
// The dialog is a window of its own, modal to the window it is opened over; it needs no QML module,
// so it opens on any machine the application runs on.
//
// open() shows the dialog (or raises the one already open); choosing files sets selectedFiles, in
// the dialog's order, and emits accepted(); closing it any other way emits rejected() and changes
// nothing. The open dialog goes with the picker. Main thread only; needs a QApplication.
class FilePicker : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
  Q_PROPERTY(QList<QUrl> selectedFiles READ selectedFiles NOTIFY accepted)

 public:
  explicit FilePicker(QObject* parent = nullptr);
  ~FilePicker() override;

  QString title() const { return title_; }
  void setTitle(const QString& title);
  QList<QUrl> selectedFiles() const { return selected_; }

  // `over`: the window the dialog belongs to and blocks while it is open; null blocks the whole
  // application.
  Q_INVOKABLE void open(QWindow* over = nullptr);

  // The dialog while it is open (tests answer it as the user would); null otherwise.
  QFileDialog* dialog() const { return dialog_; }

 Q_SIGNALS:
  void titleChanged();
  void accepted();
  void rejected();

 private:
  QString title_;
  QList<QUrl> selected_;
  QPointer<QFileDialog> dialog_;
};

}  // namespace zv::ui
