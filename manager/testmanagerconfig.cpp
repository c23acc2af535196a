/*
 * Settings page for the test manager link. The constructor sets the three web links, fills the
 * form once from the connection and the stored settings, and starts a one-second timer. On each
 * tick, DisplayStatus copies the connection's status text into the status box. Apply writes the
 * enabled state to the connection and saves the fields to the settings.
 */
#include "manager/testmanagerconfig.h"

#include "core/errorbox.h"
#include "core/exception.h"
#include "core/logging.h"
#include "manager/cryptoprocedures.h"
#include "manager/managerconnection.h"
#include "settings/settings.h"
#include "ui_testmanagerconfig.h"

#include <QLabel>

TestManagerConfig::TestManagerConfig(QWidget* parent)
    : QWidget(parent), ui(new Ui::TestManagerConfig), statusTimer(new QTimer(this))
{
    ui->setupUi(this);
    const QString site = QStringLiteral("http://") + DefaultManagerHost();
    // Each link target is built on the default manager host, so the links follow whatever host
    // DefaultManagerHost returns.
    SetLink("label", QStringLiteral("register new user"), site + QStringLiteral("/SignUp234.aspx"));
    SetLink("label_7", QStringLiteral("view/configure tests"), site);
    SetLink("label_8", QStringLiteral("forgot password"), site + QStringLiteral("/ForgotPassword.aspx"));
    FillForm();
    connect(statusTimer, &QTimer::timeout, this, &TestManagerConfig::DisplayStatus);
    statusTimer->start(1000);
}

TestManagerConfig::~TestManagerConfig()
{
    // Only ui is deleted by hand: statusTimer has this widget as its parent and goes with it.
    delete ui;
}

void TestManagerConfig::SetLink(const char* labelName, const QString& text, const QString& url)
{
    // The label is looked up by its object name in the form. The URL is HTML-escaped because it
    // lands inside an attribute, while the link text goes in as given.
    auto* label = findChild<QLabel*>(QLatin1String(labelName));
    label->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), text));
}

void TestManagerConfig::FillForm()
{
    const QString token = managerConnection ? managerConnection->authTokenForFileName : QString();
    // A token from the file name takes precedence over the stored login. Every input and Apply are
    // disabled, and the other fields keep their form defaults, so nothing stored is shown or can
    // be saved.
    if (!token.isEmpty()) {
        ui->enableConnection->setChecked(true);
        ui->enableConnection->setEnabled(false);
        ui->userId->setEnabled(false);
        ui->password->setEnabled(false);
        ui->userDefinedAgentId->setEnabled(false);
        ui->apply->setEnabled(false);
        ui->fileNameAuthToken->setText(token);
        return;
    }
    ui->enableConnection->setChecked(managerConnection && managerConnection->isEnabled());
    ui->userId->setText(GetSettingsStringValue(TestManager_UserId));
    // A stored password that cannot be opened (a damaged or hand-edited settings file) leaves
    // the field empty; Apply stores a new one.
    try {
        const std::string opened =
            D3_base64(GetSettingsStringValue(TestManager_Password).toLocal8Bit().toStdString());
        // The opened bytes are cut at the first NUL. If there is none, find gives npos and substr
        // keeps the whole string.
        ui->password->setText(QString::fromLocal8Bit(opened.substr(0, opened.find('\0')).c_str()));
    } catch (const std::exception& e) {
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                      QStringLiteral("stored test manager password cannot be read: ") +
                          QString::fromLatin1(e.what()));
    }
    ui->fileNameAuthToken->setText(token);
    ui->userDefinedAgentId->setText(GetSettingsStringValue(TestManager_UserDefinedAgentId));
}

void TestManagerConfig::DisplayStatus()
{
    if (managerConnection)
        ui->status->setPlainText(managerConnection->getStatus());
}

void TestManagerConfig::on_apply_clicked()
{
    try {
        // The connection is switched before the settings are written. If a later save throws, the
        // switch and the earlier saves stay in effect, and HandleException reports the error.
        if (managerConnection)
            managerConnection->setEnabled(ui->enableConnection->isChecked());
        SaveSettingsValue(TestManager_UserId, ui->userId->text());
        const std::string sealed = E3_base64(ui->password->text().toLocal8Bit().toStdString());
        SaveSettingsValue(TestManager_Password, QString::fromLatin1(sealed.c_str()));
        SaveSettingsValue(TestManager_UserDefinedAgentId, ui->userDefinedAgentId->text());
    } catch (std::exception& e) {
        HandleException(e);
    }
}
