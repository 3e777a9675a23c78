/*
 * Builds the program's message boxes. MakeMessage makes an unshown, self-deleting,
 * application-modal box, and ShowMessage shows one of those at once. MakeQuestion makes a window's
 * yes-or-no box that the caller runs.
 */
#include "app/MessageBoxes.h"

#include "ui/Layout.h"

namespace flvgrab::app {

QMessageBox* MakeMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed) {
    auto* box = new QMessageBox(icon, ui::text::kMessageCaption, text, QMessageBox::Ok);
    box->setObjectName(QStringLiteral("MessageBox"));
    // The box frees itself once dismissed, so a returned pointer must not be used after the user
    // closes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    // The box is the connection's context, so the callback goes with the box when it is deleted.
    if (closed) QObject::connect(box, &QMessageBox::finished, box, [closed] { closed(); });
    return box;
}

QMessageBox* ShowMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed) {
    QMessageBox* box = MakeMessage(icon, text, std::move(closed));
    box->show();
    return box;
}

QMessageBox* MakeQuestion(const QString& text, const QString& objectName, QWidget* parent) {
    auto* question = new QMessageBox(QMessageBox::Question, ui::text::kMessageCaption, text,
                                     QMessageBox::Yes | QMessageBox::No, parent);
    question->setObjectName(objectName);
    question->setTextFormat(Qt::PlainText);
    question->setDefaultButton(QMessageBox::No);
    return question;
}

}  // namespace flvgrab::app
