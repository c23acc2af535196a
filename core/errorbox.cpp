#include "core/errorbox.h"

#include <QApplication>
#include <QMessageBox>

void ShowErrorMessageToUser(const std::string& text)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QString::fromLatin1(text.data(), static_cast<int>(text.size())), QMessageBox::Ok);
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
