/*
 * A dialog that collects a rating, two free-text answers and an optional e-mail address, and sends
 * them with SendFeedbackToServer. It records UX_DontAskFeedback after a send or on request, and
 * closes through accept or reject.
 */
#include "manager/feedbackdialog.h"

#include "core/errorbox.h"
#include "core/exception.h"
#include "manager/uploads.h"
#include "settings/settings.h"
#include "ui_feedbackdialog.h"

#include <QApplication>
#include <QMessageBox>

FeedbackDialog::FeedbackDialog(QWidget* parent) : QDialog(parent), ui(new Ui::FeedbackDialog)
{
    ui->setupUi(this);
    // Hides the e-mail field and its label until the contact box is checked.
    on_wouldLikeToContact_clicked(false);
}

FeedbackDialog::~FeedbackDialog()
{
    delete ui;
}

const char* FeedbackDialog::SelectedRating() const
{
    if (ui->ratingVeryBad->isChecked())
        return "very bad";
    if (ui->ratingBad->isChecked())
        return "bad";
    if (ui->ratingGood->isChecked())
        return "good";
    if (ui->ratingVeryGood->isChecked())
        return "very good";
    // If none of the four buttons is checked, the rating is satisfactory.
    return "satisfactory";
}

void FeedbackDialog::on_sendFeedback_clicked()
{
    try {
        setCursor(Qt::WaitCursor);
        // processEvents lets the wait cursor appear before the send blocks the GUI thread.
        QCoreApplication::processEvents();
        SendFeedbackToServer(SelectedRating(), ui->whatYouLike->toPlainText(),
                             ui->whatNeedsToBeImproved->toPlainText(), ui->email->text());
        QMessageBox thanks(QMessageBox::Information, QStringLiteral("Thank you"),
                           QStringLiteral("Thank you for your feedback"), QMessageBox::Ok);
        thanks.exec();
        // This is reached only when the send and the thank-you box did not throw, so a failed send
        // leaves the user to be asked again.
        SaveSettingsValue(UX_DontAskFeedback, 1);
    } catch (std::exception& e) {
        HandleException(e);
    }
    setCursor(Qt::ArrowCursor);
    // The dialog is accepted on failure too, once HandleException has dealt with the error.
    accept();
}

void FeedbackDialog::on_askMeNextTime_clicked()
{
    reject();
}

void FeedbackDialog::on_dontAskAgain_clicked()
{
    try {
        SaveSettingsValue(UX_DontAskFeedback, 1);
    } catch (std::exception& e) {
        HandleException(e);
    }
    // The dialog closes even if saving the flag failed.
    reject();
}

void FeedbackDialog::on_wouldLikeToContact_clicked(bool checked)
{
    ui->email->setVisible(checked);
    ui->emailLabel->setVisible(checked);
}
