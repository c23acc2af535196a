/*
 * Drives the test manager configuration page, the feedback dialog and the main window, checking
 * what the page shows, what Apply stores, the connection status text and when the feedback offer
 * appears. Every case builds its own widgets against one process-wide managerConnection and one
 * settings file, both set up in initTestCase and removed in cleanupTestCase. State carried between
 * cases lives in that settings file and in the connection object, so cases set what they depend on
 * first: init clears the auth token, and cases save UX_DontAskFeedback, the user id or the host
 * themselves. ModalClicker answers a modal dialog by polling from the event loop that runs while
 * the dialog is up.
 */
#include "core/common.h"
#include "core/logging.h"
#include "core/mainwindow.h"
#include "manager/cryptoprocedures.h"
#include "manager/feedbackdialog.h"
#include "manager/managerconnection.h"
#include "manager/testmanagerconfig.h"
#include "settings/settings.h"
#include "grab.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "testenvironment.h"
#include "widgets.h"

namespace {

// Clicks a button of the next modal dialog once it is up. It looks for 5 s at most, so that
// a dialog shown where none should be cannot hang the test, and one that never shows is seen.
class ModalClicker
{
public:
    // Polling starts at once, but the timer fires only while an event loop runs, such as the one
    // of a dialog opened by the next call; so the clicker is created before that call.
    explicit ModalClicker(const char* buttonName) : buttonName(buttonName)
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
        timer.start();
    }
    // Read by the test after the blocking call returns; seenText stays empty for dialogs that are
    // not message boxes.
    bool seen = false;
    QString seenText;

private:
    void poll()
    {
        // Only the first modal widget found is answered: the timer stops, so a later dialog is
        // left alone.
        if (QWidget* modal = QApplication::activeModalWidget()) {
            seen = true;
            timer.stop();
            // Without a name: the message box's only button.
            QPushButton* button = buttonName ? Child<QPushButton>(modal, buttonName)
                                             : modal->findChild<QPushButton*>();
            // qt_msgbox_label is the object name Qt gives a QMessageBox's text label.
            seenText = modal->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))
                           ? modal->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text()
                           : QString();
            QTest::mouseClick(button, Qt::LeftButton);
        } else if (++attempts > 500) {
            timer.stop();
        }
    }
    const char* buttonName;
    QTimer timer;
    int attempts = 0;
};

} // namespace

// The test manager tab and the feedback dialog, under the offscreen platform.
class Tst_TestManagerTab : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    // The settings file is removed before InitializeSettings so defaults apply, and the manager
    // connection exists before any page or window reaches it through managerConnection.
    void initTestCase()
    {
        environment.Start();
        QFile::remove(GetSettingsFileName());
        InitializeSettings();
        InitializeManagerConnection();
    }
    void cleanupTestCase()
    {
        DeinitializeManagerConnection();
        QFile::remove(GetSettingsFileName());
    }
    // An auth token puts the page and window into their unattended behaviour, so each case starts
    // without one unless it sets it.
    void init() { managerConnection->authTokenForFileName.clear(); }

    // With a token set, the page shows the connection enabled and the token itself, and locks the
    // checkbox, every credential field and Apply.
    void tokenLocksThePage()
    {
        managerConnection->authTokenForFileName = QStringLiteral("T0KEN");
        TestManagerConfig page;
        auto* enable = Child<QCheckBox>(&page, "enableConnection");
        QVERIFY(enable->isChecked() && !enable->isEnabled());
        QCOMPARE(Child<QLineEdit>(&page, "fileNameAuthToken")->text(), QStringLiteral("T0KEN"));
        QVERIFY(!Child<QLineEdit>(&page, "fileNameAuthToken")->isEnabled());
        // QVERIFY2 reports which field was still enabled.
        for (const char* name : {"userId", "password", "userDefinedAgentId"})
            QVERIFY2(!Child<QLineEdit>(&page, name)->isEnabled(), name);
        QVERIFY(!Child<QPushButton>(&page, "apply")->isEnabled());
    }

    // Each row pairs a label's object name with the full URL its href must carry, built from
    // DefaultManagerHost.
    void linksPointAtTheManagerHost_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("url");
        QTest::newRow("register") << "label" << "http://" + DefaultManagerHost() + "/SignUp234.aspx";
        QTest::newRow("site") << "label_7" << "http://" + DefaultManagerHost();
        QTest::newRow("forgot") << "label_8" << "http://" + DefaultManagerHost() + "/ForgotPassword.aspx";
    }
    void linksPointAtTheManagerHost()
    {
        QFETCH(QString, label);
        QFETCH(QString, url);
        TestManagerConfig page;
        auto* link = page.findChild<QLabel*>(label);
        // The closing quote in the pattern makes the URL match exactly, so for label_7 a link with
        // any path after the host fails.
        QVERIFY(link->text().contains(QStringLiteral("href=\"%1\"").arg(url)));
        QVERIFY(link->openExternalLinks());
    }

    // The first page lives only in this scope, so the checks below read stored settings and a
    // freshly built page.
    void applyStoresAndPageShowsItAgain()
    {
        {
            TestManagerConfig page;
            Child<QCheckBox>(&page, "enableConnection")->setChecked(true);
            Child<QLineEdit>(&page, "userId")->setText(QStringLiteral("alice"));
            // A quote, an ampersand and angle brackets exercise both the stored encoding and the
            // XML escaping checked at the end.
            Child<QLineEdit>(&page, "password")->setText(QStringLiteral("it's & <secret>"));
            Child<QLineEdit>(&page, "userDefinedAgentId")->setText(QStringLiteral("lab-1"));
            QTest::mouseClick(Child<QPushButton>(&page, "apply"), Qt::LeftButton);
        }
        QCOMPARE(GetSettingsStringValue(TestManager_UserId), QStringLiteral("alice"));
        // The password is stored as E3_base64 of the typed text, and the fresh page decodes it
        // back.
        QCOMPARE(GetSettingsStringValue(TestManager_Password),
                 QString::fromStdString(E3_base64("it's & <secret>")));
        // A checked box is stored as DisableConnection 0.
        QCOMPARE(GetSettingsInt32Value(TestManager_DisableConnection), 0);
        TestManagerConfig again;
        QCOMPARE(Child<QLineEdit>(&again, "password")->text(), QStringLiteral("it's & <secret>"));
        // Shown as dots: someone looking over the user's shoulder does not read it.
        QCOMPARE(Child<QLineEdit>(&again, "password")->echoMode(), QLineEdit::Password);
        QVERIFY(!Child<QLineEdit>(&again, "password")->displayText().contains(QLatin1String("secret")));
        // The status box is filled and the page sized before it is captured.
        again.DisplayStatus();
        again.resize(800, 520);
        GrabIfAsked(&again, QStringLiteral("testmanagertab"));
        QCOMPARE(Child<QLineEdit>(&again, "userDefinedAgentId")->text(), QStringLiteral("lab-1"));
        QVERIFY(Child<QCheckBox>(&again, "enableConnection")->isChecked());
        // The login ping carries the password escaped for XML.
        QVERIFY(managerConnection->BuildLoginPing().find("Password='it&apos;s &amp; &lt;secret&gt;'") !=
                std::string::npos);
    }

    // Unchecking and applying stores 1, and the status box reads disabled within 3 s; the
    // connection is enabled again at the end so later cases start connected.
    void disablingShowsInStatus()
    {
        TestManagerConfig page;
        Child<QCheckBox>(&page, "enableConnection")->setChecked(false);
        QTest::mouseClick(Child<QPushButton>(&page, "apply"), Qt::LeftButton);
        QCOMPARE(GetSettingsInt32Value(TestManager_DisableConnection), 1);
        QTRY_COMPARE_WITH_TIMEOUT(Child<QTextBrowser>(&page, "status")->toPlainText(),
                                  QStringLiteral("disabled"), 3000);
        managerConnection->setEnabled(true);
    }

    // An empty field is stored as an empty string, and one timer tick later the status names the
    // missing authentication info.
    void emptyPasswordMeansNoAuthentication()
    {
        TestManagerConfig page;
        Child<QCheckBox>(&page, "enableConnection")->setChecked(true);
        Child<QLineEdit>(&page, "password")->clear();
        QTest::mouseClick(Child<QPushButton>(&page, "apply"), Qt::LeftButton);
        QCOMPARE(GetSettingsStringValue(TestManager_Password), QString());
        // One tick of the connection is run by hand instead of waiting for its timer.
        managerConnection->OnTimer1S();
        page.DisplayStatus();
        QCOMPARE(Child<QTextBrowser>(&page, "status")->toPlainText(),
                 QStringLiteral("no authentication info to connect"));
    }

    // A damaged stored password must not stop the agent: empty field, error records, no ping.
    void damagedPasswordIsReportedAndMended()
    {
        SaveSettingsValue(TestManager_UserId, QStringLiteral("alice"));
        SaveSettingsValue(TestManager_Password, QStringLiteral("bm61HXVoBMeeNU==")); // "not sealed"
        // The marker becomes the newest error record, so the one-record listing below shows only
        // what building the page adds after it.
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker");
        TestManagerConfig page;
        QCOMPARE(Child<QLineEdit>(&page, "password")->text(), QString());
        QVERIFY2(GetRecentTrace(1, TraceLevelError).contains(QStringLiteral("stored test manager password cannot be read")),
                 qPrintable(GetRecentTrace(1, TraceLevelError)));

        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker");
        // One tick with the unreadable password leaves a ManagerC error record and no ping among
        // the last 30 notable records.
        managerConnection->OnTimer1S();
        QVERIFY(GetRecentTrace(1, TraceLevelError).contains(QStringLiteral("ManagerC]")));
        QVERIFY(!GetRecentTrace(30, TraceLevelNotable).contains(QStringLiteral("sending signal to server")));

        // Typing a new password and applying replaces the damaged value, and the next login ping
        // carries it.
        Child<QLineEdit>(&page, "password")->setText(QStringLiteral("fresh"));
        QTest::mouseClick(Child<QPushButton>(&page, "apply"), Qt::LeftButton);
        QVERIFY(managerConnection->BuildLoginPing().find("Password='fresh'") != std::string::npos);
    }

    // A manager that cannot be reached: the status box names its host and the reason, and so
    // does the minimal-mode label of an unattended agent, which has nothing else to say yet.
    void unreachableManagerIsNamed()
    {
        QString host;
        {
            QTcpServer probe; // a port that was open a moment ago and is closed now
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            host = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
        }
        const QString previousHost = managerConnection->host;
        // The guard restores the host and clears the user id even when a check fails and leaves
        // the function early.
        auto restore = qScopeGuard([&] {
            managerConnection->host = previousHost;
            SaveSettingsValue(TestManager_UserId, QString());
        });
        managerConnection->host = host;
        managerConnection->setEnabled(true);
        SaveSettingsValue(TestManager_UserId, QStringLiteral("alice"));
        SaveSettingsValue(TestManager_Password, QString::fromStdString(E3_base64("pw")));
        const QRegularExpression refused(QStringLiteral("^connecting\\.\\.\\. to %1: connection refused since "
                                                        "\\d\\d:\\d\\d:\\d\\d$")
                                             .arg(QRegularExpression::escape(host)));
        {
            TestManagerConfig page;
            auto* status = Child<QTextBrowser>(&page, "status");
            managerConnection->OnTimer1S();
            // A refusal needs a real connection attempt, so the check retries for up to 10 s and
            // prints the last status it saw.
            QTRY_VERIFY2_WITH_TIMEOUT(refused.match(status->toPlainText()).hasMatch(),
                                      qPrintable(status->toPlainText()), 10000);
            page.resize(800, 520);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            GrabIfAsked(&page, QStringLiteral("testmanagertab-refused"));
            // Captured at the usual, the smallest and a large size.
            page.resize(page.minimumSizeHint());
            GrabIfAsked(&page, QStringLiteral("testmanagertab-refused-smallest"));
            page.resize(1400, 1000);
            GrabIfAsked(&page, QStringLiteral("testmanagertab-refused-large"));
        }

        // A token plus the offer turned off: the window shows the minimal-mode label and closes
        // without a dialog.
        managerConnection->authTokenForFileName = QStringLiteral("T0KEN");
        // Cleared so the label has no status text of its own and shows the connection's state.
        managerConnection->minimalGuiStatusText.clear();
        SaveSettingsValue(UX_DontAskFeedback, 1);
        MainWindow window;
        window.show();
        auto* label = Child<QLabel>(&window, "minimalGuiStatus");
        // The label text lacks the leading connecting..., so it is added before matching the same
        // pattern.
        QTRY_VERIFY2_WITH_TIMEOUT(refused.match("connecting... to " + label->text()).hasMatch(), qPrintable(label->text()),
                                  15000);
        GrabIfAsked(&window, QStringLiteral("minimal-refused"));
        window.close();
    }

    // The dialog opens with satisfactory chosen, the contact box shows and hides the email field,
    // and each rating button selects its rating.
    void feedbackDialogForm()
    {
        FeedbackDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Norvastelle Ravidad Irerod Feedback"));
        QCOMPARE(QString::fromLatin1(dialog.SelectedRating()), QStringLiteral("satisfactory"));
        dialog.show();
        auto* contact = Child<QCheckBox>(&dialog, "wouldLikeToContact");
        // isVisible is only true for a shown dialog, hence show above.
        QVERIFY(!Child<QLineEdit>(&dialog, "email")->isVisible());
        QTest::mouseClick(contact, Qt::LeftButton);
        QVERIFY(Child<QLineEdit>(&dialog, "email")->isVisible());
        GrabIfAsked(&dialog, QStringLiteral("feedbackdialog"));
        QVERIFY(Child<QLabel>(&dialog, "emailLabel")->isVisible());
        QTest::mouseClick(contact, Qt::LeftButton);
        QVERIFY(!Child<QLineEdit>(&dialog, "email")->isVisible());
        QVERIFY(Child<QPushButton>(&dialog, "sendFeedback")->isDefault());
        // Parallel arrays: ratings[i] is what buttons[i] selects.
        const QStringList ratings{"very bad", "bad", "satisfactory", "good", "very good"};
        const char* buttons[] = {"ratingVeryBad", "ratingBad", "ratingSatisfactory", "ratingGood", "ratingVeryGood"};
        for (int i = 0; i < ratings.size(); ++i) {
            QTest::mouseClick(Child<QAbstractButton>(&dialog, buttons[i]), Qt::LeftButton);
            QCOMPARE(QString::fromLatin1(dialog.SelectedRating()), ratings.at(i));
        }
    }

    // Sending waits for the upload (2 s at least), thanks the user and stops the dialog coming back.
    void sendFeedbackThanksAndRemembers()
    {
        // Reset to 0 so that sending can be seen to set it.
        SaveSettingsValue(UX_DontAskFeedback, 0);
        FeedbackDialog dialog;
        dialog.show();
        // A null name presses the only button of the thank-you message box.
        ModalClicker thanks(nullptr);
        QElapsedTimer waited;
        waited.start();
        QTest::mouseClick(Child<QPushButton>(&dialog, "sendFeedback"), Qt::LeftButton);
        // 1950 rather than 2000 ms leaves 50 ms of slack for timer rounding.
        QVERIFY(waited.elapsed() >= 1950);
        QVERIFY(thanks.seen);
        QCOMPARE(thanks.seenText, QStringLiteral("Thank you for your feedback"));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(GetSettingsInt32Value(UX_DontAskFeedback), 1);
    }

    // Closing the window offers the dialog until the user declines it for good.
    void closeOffersFeedback()
    {
        // Three closes: askMeNextTime keeps the offer, dontAskAgain stores 1, and then no dialog
        // appears and the window still closes.
        SaveSettingsValue(UX_DontAskFeedback, 0);
        {
            MainWindow window;
            window.show();
            ModalClicker clicker("askMeNextTime");
            window.close();
            QVERIFY(clicker.seen);
        }
        // Ask me next time leaves the setting at 0, so the second close offers again.
        QCOMPARE(GetSettingsInt32Value(UX_DontAskFeedback), 0);
        {
            MainWindow window;
            window.show();
            ModalClicker clicker("dontAskAgain");
            window.close();
            QVERIFY(clicker.seen);
        }
        QCOMPARE(GetSettingsInt32Value(UX_DontAskFeedback), 1);

        // With the setting at 1 no modal dialog opens, so the clicker is never seen.
        MainWindow window;
        window.show();
        ModalClicker clicker("askMeNextTime");
        window.close();
        QVERIFY(!clicker.seen);
        QVERIFY(!window.isVisible());
    }

    // The status text of the test manager is shown as it is: markup in it is not rendered, and
    // an image that it names is not loaded.
    void minimalStatusIsPlainText()
    {
        // A 20 by 600 image is far taller than a line of text, so a label that loaded it would
        // have a size hint at least 600 high.
        QTemporaryDir dir;
        const QString imagePath = dir.filePath(QStringLiteral("tall.png"));
        QImage tall(20, 600, QImage::Format_RGB32);
        tall.fill(Qt::red);
        QVERIFY(tall.save(imagePath));
        managerConnection->authTokenForFileName = QStringLiteral("T0KEN");
        SaveSettingsValue(UX_DontAskFeedback, 1);
        MainWindow window;
        window.show();
        auto* label = Child<QLabel>(&window, "minimalGuiStatus");
        QVERIFY(label->isVisible());
        // An img tag naming that file, followed by bold markup.
        const QString status = QStringLiteral("<img src=\"%1\"><b>bold</b>").arg(imagePath);
        managerConnection->minimalGuiStatusText = status;
        // Polled for up to 5 s, since the window copies the status into the label on its own
        // timing.
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), status, 5000);
        // A plain-text label in the same font gives the width of the markup as raw characters;
        // equal widths show it was not rendered.
        QLabel plain(status);
        plain.setFont(label->font());
        plain.setTextFormat(Qt::PlainText);
        QCOMPARE(label->sizeHint().width(), plain.sizeHint().width()); // (its minimum height is its own)
        QVERIFY2(label->sizeHint().height() < 600, qPrintable(QString::number(label->sizeHint().height())));
        // Cleared so the status does not reach later cases through the shared connection.
        managerConnection->minimalGuiStatusText.clear();
        window.close();
    }

    // With a token set, closing offers no feedback even though DontAskFeedback is 0.
    void noFeedbackOfferWhenUnattended()
    {
        SaveSettingsValue(UX_DontAskFeedback, 0);
        managerConnection->authTokenForFileName = QStringLiteral("T0KEN");
        MainWindow window;
        window.show();
        ModalClicker clicker("askMeNextTime");
        window.close();
        QVERIFY(!clicker.seen);
        QVERIFY(!window.isVisible());
    }
};

// QTEST_MAIN creates the QApplication that the widgets need.
QTEST_MAIN(Tst_TestManagerTab)
#include "tst_testmanagertab.moc"
