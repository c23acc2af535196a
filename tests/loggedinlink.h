#pragma once

// The one manager connection logged in to a stand-in test manager started afresh for a test.

#include "manager/managerconnection.h"

#include "standin.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTimer>
#include <QtTest>

// Starts the stand-in with the plan, points the manager connection at it and ticks the connection
// every 200 ms, faster than the main window, until the stand-in has given it a run id (10 s at
// most). With a ticker, that one is started and goes on ticking afterwards; without, a ticker of
// its own stops on return. The caller has put the credentials in place: a token in
// authTokenForFileName, or a user id and password in the settings. False, with error set, when
// the stand-in does not come up or no run id comes.
inline bool LogInToFreshStandIn(StandInManager* standIn, const QJsonObject& plan, QString* error,
                                QTimer* ticker = nullptr)
{
    if (!standIn->Start(plan)) {
        *error = standIn->error;
        return false;
    }
    managerConnection->host = standIn->address;
    QTimer ownTicker;
    if (!ticker) {
        QObject::connect(&ownTicker, &QTimer::timeout, [] { managerConnection->OnTimer1S(); });
        ownTicker.setInterval(200);
        ticker = &ownTicker;
    }
    ticker->start();
    QElapsedTimer waited;
    waited.start();
    while (managerConnection->GetCurrentRunId().isEmpty() && waited.elapsed() < 10000)
        QTest::qWait(50);
    if (managerConnection->GetCurrentRunId().isEmpty()) {
        *error = QStringLiteral("no run id from the stand-in at %1 within 10 s: %2")
                     .arg(standIn->address, managerConnection->getStatus());
        return false;
    }
    return true;
}
