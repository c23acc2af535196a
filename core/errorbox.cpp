#include "core/errorbox.h"

#include "core/logging.h"

#include <QApplication>
#include <QMessageBox>

void ShowErrorMessageToUser(const std::string& text)
{
    const QString message = QString::fromLatin1(text.data(), static_cast<int>(text.size()));
    // What the user was told stays in the log, for whoever reads it after the box is closed.
    TRACE_MESSAGE(ModuleGUI, TraceLevelError, QStringLiteral("shown to the user: ") + message);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), message, QMessageBox::Ok);
    // Error texts carry what users typed and peers sent; markup in them must not be rendered.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void HandleException(std::exception& e)
{
    ShowErrorMessageToUser(e.what());
}

NonModalErrorBox::~NonModalErrorBox()
{
    delete box;
}

void NonModalErrorBox::Show(const QString& text)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return; // no widgets without a GUI application
    if (!box) {
        box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->setTextFormat(Qt::PlainText);
    }
    box->setText(text);
    box->show();
    box->raise();
}
