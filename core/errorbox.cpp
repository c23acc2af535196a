#include "core/errorbox.h"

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
