// The agent as the many-streams benchmark runs it: the agent's own start-up, with the main window
// open on the receiver tab (where a user watches many streams), and a helper mode that writes a
// settings file logging in with a user id and password.
//
// usage: bench_agent [-platform offscreen]                 run as the agent
//        bench_agent --write-settings FILE USER PASSWORD AGENT_ID
#include "core/application.h"
#include "core/common.h"
#include "core/crashhandler.h"
#include "core/logging.h"
#include "core/mainwindow.h"
#include "manager/cryptoprocedures.h"
#include "manager/managerconnection.h"
#include "settings/settings.h"

#include <QApplication>
#include <QFile>
#include <QTabWidget>

#include <cstdio>
#include <cstring>

namespace {

int WriteSettings(char** argv)
{
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "bench_agent: cannot write %s\n", argv[2]);
        return 1;
    }
    const QMap<QString, QVariant> settings{
        {"TestManager_UserId", QString::fromLocal8Bit(argv[3])},
        {"TestManager_Password", QString::fromLatin1(E3_base64(argv[4]).c_str())},
        {"TestManager_UserDefinedAgentId", QString::fromLocal8Bit(argv[5])},
        {"UX_DontAskFeedback", 1},
        {"UDPRX_SaveToCsvFiles", 0}};
    SettingsXmlProcedures::ExportSettingsToXml(&file, settings);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    InitializeCommonModule();
    InitializeLoggingModule();
    if (argc == 6 && std::strcmp(argv[1], "--write-settings") == 0)
        return WriteSettings(argv);
    InitializeCrashHandler();

    int exitCode = 0;
    {
        auto* application = new AgentApplication(argc, argv);
        InitializeSettings();
        InitializeManagerConnection();
        exitCode = RunMainWindow([] {
            auto* window = new MainWindow();
            auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
            if (QWidget* receiverTab = window->findChild<QWidget*>(QStringLiteral("udpReceiverTab")))
                tabs->setCurrentWidget(receiverTab);
            return window;
        });
        DeinitializeManagerConnection();
        delete application;
    }
    return exitCode;
}
