// The agent as the many-streams benchmark runs it: the agent's own start-up, with the main window
// open on the receiver tab (where a user watches many streams), and a helper mode that writes a
// settings file logging in with a user id and password.
//
// With BENCH_GUI_LATENESS set to a file name, a 20 ms timer on the GUI thread appends to that file,
// once a second, a line per tick: the monotonic time in seconds and how late the tick came in ms.
// How late a timer comes is how long a click or a repaint waits: the window's responsiveness.
//
// usage: bench_agent [-platform offscreen]                 run as the agent
//        bench_agent --write-settings FILE USER PASSWORD AGENT_ID [csv]   (csv: save intervals to CSV)
#include "core/application.h"
#include "core/common.h"
#include "core/crashhandler.h"
#include "core/logging.h"
#include "core/mainwindow.h"
#include "core/monotonicclock.h"
#include "manager/cryptoprocedures.h"
#include "manager/managerconnection.h"
#include "settings/settings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>

namespace {

// Ticks every 20 ms on the GUI thread and writes how late each tick came.
void ProbeGuiLateness(QObject* owner, const char* fileName)
{
    constexpr int PeriodMs = 20;
    auto* file = new QFile(QString::fromLocal8Bit(fileName), owner);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        std::fprintf(stderr, "bench_agent: cannot write %s\n", fileName);
        return;
    }
    auto* clock = new QElapsedTimer;
    clock->start();
    auto* pending = new QByteArray;
    auto* tick = new QTimer(owner);
    tick->setTimerType(Qt::PreciseTimer);
    auto previousNs = std::make_shared<qint64>(0);
    QObject::connect(tick, &QTimer::timeout, owner, [=] {
        const qint64 nowNs = clock->nsecsElapsed();
        if (*previousNs != 0) {
            const double lateMs = std::max<double>((nowNs - *previousNs) / 1e6 - PeriodMs, 0);
            pending->append(QByteArray::number(MonotonicNowNs() / 1e9, 'f', 3) + ' ' +
                            QByteArray::number(lateMs, 'f', 2) + '\n');
        }
        *previousNs = nowNs;
        if (pending->size() > 2000) {
            file->write(*pending);
            file->flush();
            pending->clear();
        }
    });
    tick->start(PeriodMs);
}

int WriteSettings(int argc, char** argv)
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
        {"UDPRX_SaveToCsvFiles", argc > 6 && std::strcmp(argv[6], "csv") == 0 ? 1 : 0}};
    SettingsXmlProcedures::ExportSettingsToXml(&file, settings);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    InitializeCommonModule();
    InitializeLoggingModule();
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "--write-settings") == 0)
        return WriteSettings(argc, argv);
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
            if (const char* fileName = std::getenv("BENCH_GUI_LATENESS"))
                ProbeGuiLateness(window, fileName);
            return window;
        });
        DeinitializeManagerConnection();
        delete application;
    }
    return exitCode;
}
