// The program's message boxes: caption "信息：", owned by no window or asked of one.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

namespace flvgrab::app {

// A message box owned by no window, application-modal, caption "信息：", shown without blocking
// the caller. `closed` runs once the user has dismissed it.
QMessageBox* ShowMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed = {});
// The same box, not yet shown: for a message that adds to it (an informative text, a button)
// before it is shown, since a box sizes itself to what it holds when it is shown.
QMessageBox* MakeMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed = {});

// A yes-or-no question of a window, caption "信息：", its text plain (it may hold names from the
// web), "否" the default; the caller runs it with exec().
QMessageBox* MakeQuestion(const QString& text, const QString& objectName, QWidget* parent);

}  // namespace flvgrab::app
