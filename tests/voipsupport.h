#pragma once

// What the suites of the echo servers share: the records left during a test, a manager
// connection that goes nowhere, and the skip of a test that needs UDP 5060 and 5062.

#include "core/logging.h"
#include "manager/managerconnection.h"

#include "udpports.h"

#include <QString>
#include <QStringList>
#include <QUuid>
#include <QtTest>

// Records left since construction, newest first, as the log listing shows them.
class NewRecords
{
public:
    NewRecords() : marker(QUuid::createUuid().toString())
    {
        TRACE_MESSAGE(ModuleGUI, TraceLevelError, marker);
    }
    QStringList Lines(TraceLevel level = TraceLevelRoutine) const
    {
        const QStringList all = GetRecentTrace(TraceListingMaxCount, level).split(QStringLiteral("\r\n"));
        QStringList lines;
        for (const QString& line : all) {
            if (line.contains(marker))
                break;
            lines.append(line);
        }
        return lines;
    }
    // Records of the module ("VOIPS") whose text is exactly text.
    int Count(const char* module, const QString& text, TraceLevel level = TraceLevelRoutine) const
    {
        const QString wanted = QLatin1String(module) + QStringLiteral("] ") + text + QStringLiteral(" @");
        return Lines(level).filter(wanted).size();
    }

private:
    QString marker;
};

// A connection that is not logged in and whose results go nowhere: nothing listens there, and it
// ticks only where a test ticks it.
inline void ConnectNowhere()
{
    DeinitializeManagerConnection();
    InitializeManagerConnection();
    managerConnection->host = QStringLiteral("127.0.0.1:9");
}

// Skips the test when another program holds UDP 5060 or 5062 and the test runs in the host's
// network namespace (inOwnNamespace false).
#define SKIP_UNLESS_SIP_PORTS_FREE(inOwnNamespace)                                                         \
    do {                                                                                                   \
        if (!(inOwnNamespace) && (UdpPortIsBound(5060) || UdpPortIsBound(5062)))                           \
            QSKIP("UDP 5060 or 5062 is taken on this host, and freeing them needs a network namespace of " \
                  "our own (root with CAP_SYS_ADMIN)");                                                    \
    } while (false)

// The rows of the tests in which another program holds one of the two ports (column takenPort).
inline void AddTakenPortRows()
{
    QTest::addColumn<int>("takenPort");
    QTest::newRow("5060 taken: 5062 is not tried") << 5060;
    QTest::newRow("5062 taken: 5060 keeps running") << 5062;
}
