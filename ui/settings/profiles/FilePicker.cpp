#include "ui/settings/profiles/FilePicker.h"

#include <QFileDialog>
#include <QStandardPaths>
#include <QWindow>

namespace zv::ui {

FilePicker::FilePicker(QObject* parent) : QObject(parent) {}

FilePicker::~FilePicker() { delete dialog_.data(); }

void FilePicker::setTitle(const QString& title) {
  if (title == title_) return;
  title_ = title;
  Q_EMIT titleChanged();
}

void FilePicker::open(QWindow* over) {
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  // No widget parent: the views are Qt Quick windows. The dialog is tied to `over` through its
  // window's transient parent, which both the widget dialog and a native one follow.
  auto* dialog = new QFileDialog(nullptr, title_, QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
  dialog_ = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (over) {
    dialog->winId();  // makes the window handle that carries the transient parent
    dialog->windowHandle()->setTransientParent(over);
    dialog->setWindowModality(Qt::WindowModal);
  } else {
    dialog->setWindowModality(Qt::ApplicationModal);
  }
  // Read when the dialog is accepted, native or not; it is deleted only later.
  connect(dialog, &QFileDialog::accepted, this, [this, dialog] {
    selected_ = dialog->selectedUrls();
    Q_EMIT accepted();
  });
  connect(dialog, &QFileDialog::rejected, this, &FilePicker::rejected);
  dialog->show();
}

}  // namespace zv::ui
