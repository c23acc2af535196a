#pragma once

#include <QPointer>
#include <QString>
#include <exception>
#include <string>

class QMessageBox;

// Modal critical box titled "Error" with the text (Latin-1) and an OK button; the text is also
// left as an error record (module GUI). GUI thread only.
void ShowErrorMessageToUser(const std::string& text);

// Shows e.what() through ShowErrorMessageToUser; used at the edge of GUI actions.
void HandleException(std::exception& e);

// A critical box titled "Error" with an OK button that does not wait (non-modal), for errors of
// requests that come from the test manager, often to an agent that runs unattended: a modal box
// would hold the GUI thread, and with it the manager connection, until somebody closes it. A
// repeated error reuses the box that is still open. The box goes with this object. Shows nothing
// without a GUI application. GUI thread only.
class NonModalErrorBox
{
public:
    NonModalErrorBox() = default;
    NonModalErrorBox(const NonModalErrorBox&) = delete;
    NonModalErrorBox& operator=(const NonModalErrorBox&) = delete;
    ~NonModalErrorBox();

    // The text is shown as plain text.
    void Show(const QString& text);

private:
    QPointer<QMessageBox> box;
};
