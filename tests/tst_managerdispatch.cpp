/*
 * Tests how the manager connection parses server responses and dispatches their elements to
 * handlers registered by element name, without any network. `RecordingHandler` logs each element
 * as "name:N". Depending on its mode, it reads only attributes, consumes the element with its
 * children, or throws. All tests share one connection and check results through the trace ring via
 * `GetRecentTrace`, often planting an error marker first to tell new records from old. The tests
 * cover document order, unregistering, a throwing handler, malformed documents, replies the
 * connection answers itself, trace capping and the disabled status.
 */
#include "core/common.h"
#include "core/isignalhandler.h"
#include "core/logging.h"
#include "manager/managerconnection.h"
#include "settings/settings.h"

#include "testenvironment.h"

#include <QXmlStreamReader>
#include <QtTest>

namespace {

// Records what it was handed; optionally reads through its element or throws.
class RecordingHandler : public ISignalHandler
{
public:
    // `AttributesOnly` leaves the reader on the start element, `ReadsToEnd` consumes the element
    // and sets handled, and `Throws` records the call and then throws.
    enum Mode { AttributesOnly, ReadsToEnd, Throws };
    explicit RecordingHandler(Mode mode) : mode(mode) {}

    void HandleSignal(QXmlStreamReader* reader, bool* handled) override
    {
        // Notes whether the dispatcher ever passed handled already set to true; the tests expect
        // it never does.
        if (*handled)
            seenHandledTrue = true;
        // For example, `<sig N='1'/>` is recorded as "sig:1"; an element without N gives "sig:".
        calls << reader->name().toString() + QLatin1Char(':') +
                     reader->attributes().value(QLatin1String("N")).toString();
        if (mode == Throws)
            throw std::runtime_error("handler refused the signal");
        if (mode == ReadsToEnd) {
            // Moves the reader past this element's end, so its children never reach the
            // dispatcher.
            reader->skipCurrentElement();
            *handled = true;
        }
    }

    Mode mode;
    QStringList calls;
    bool seenHandledTrue = false;
};

// Records are joined by CR LF with the newest first; the tests take section 0 as the newest.
QString Listing(int count, TraceLevel level)
{
    return GetRecentTrace(count, level);
}

} // namespace

// Parsing and dispatch of response documents, without a network.
class Tst_ManagerDispatch : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start(TestEnvironment::WithManagerConnection);
    }
    void cleanupTestCase()
    {
        managerConnection->exitGraceMs = 0; // the report queued by a test has nowhere to go
        DeinitializeManagerConnection();
    }

    void signalsInDocumentOrder()
    {
        // An error written now; if it is still the newest error later, no parse error was traced
        // in between.
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker");
        RecordingHandler tx(RecordingHandler::AttributesOnly);
        RecordingHandler rx(RecordingHandler::ReadsToEnd);
        managerConnection->RegisterSignalHandler(QStringLiteral("udpTxStreamsConfig"), &tx);
        managerConnection->RegisterSignalHandler(QStringLiteral("udpRxStreamsConfig"), &rx);
        // Text after the zero byte never reaches the parser; otherwise the document would be
        // malformed and an error would follow the marker.
        managerConnection->HandleResponseFromServer(std::string(
            "<?xml version='1.0'?><response>"
            "<udpTxStreamsConfig N='1'/>"
            "<unknownSignal N='2'/>"
            "<udpRxStreamsConfig N='3'><udpRxStreamConfig N='inner'/></udpRxStreamsConfig>"
            "<udpTxStreamsConfig N='4'><udpTxStreamsConfig N='child'/></udpTxStreamsConfig>"
            "</response>") + '\0' + "ignored after the zero byte");
        // A handler that reads only attributes leaves its children to the dispatcher.
        QCOMPARE(tx.calls, (QStringList{"udpTxStreamsConfig:1", "udpTxStreamsConfig:4",
                                        "udpTxStreamsConfig:child"}));
        // The inner element was skipped by `rx` itself, so it was neither dispatched nor warned
        // about.
        QCOMPARE(rx.calls, QStringList{"udpRxStreamsConfig:3"});
        // handled starts as false for every call.
        QVERIFY(!tx.seenHandledTrue && !rx.seenHandledTrue);
        // A well-formed document leaves no error behind.
        const QString newestError = GetRecentTrace(50, TraceLevelError).section(QStringLiteral("\r\n"), 0, 0);
        QVERIFY2(newestError.contains(QStringLiteral("marker")), qPrintable(newestError));
        // An unknown element only draws a warning, and dispatch goes on to the next element, as
        // N='3' shows.
        QVERIFY2(Listing(30, TraceLevelWarning)
                     .contains(QStringLiteral("Client-side handler is not found for XML element 'unknownSignal'")),
                 qPrintable(Listing(30, TraceLevelWarning)));
    }

    // A handler going away removes only its own entry, not one that replaced it.
    void unregisteringKeepsANewerHandler()
    {
        RecordingHandler older(RecordingHandler::AttributesOnly);
        RecordingHandler newer(RecordingHandler::AttributesOnly);
        managerConnection->RegisterSignalHandler(QStringLiteral("sig"), &older);
        managerConnection->RegisterSignalHandler(QStringLiteral("sig"), &newer);
        // Removing `older` after `newer` replaced it leaves `newer` registered.
        managerConnection->UnregisterSignalHandler(QStringLiteral("sig"), &older);
        managerConnection->HandleResponseFromServer("<r><sig N='1'/></r>");
        QCOMPARE(newer.calls, QStringList{"sig:1"});
        managerConnection->UnregisterSignalHandler(QStringLiteral("sig"), &newer);
        // With nothing registered for "sig", the element only draws a warning.
        managerConnection->HandleResponseFromServer("<r><sig N='2'/></r>");
        QCOMPARE(newer.calls, QStringList{"sig:1"});
        QVERIFY(Listing(5, TraceLevelWarning)
                    .contains(QStringLiteral("Client-side handler is not found for XML element 'sig'")));
        // `older` was replaced before any dispatch, so it was never called.
        QVERIFY(older.calls.isEmpty());
    }

    void failureAbandonsTheRest()
    {
        RecordingHandler first(RecordingHandler::AttributesOnly);
        RecordingHandler failing(RecordingHandler::Throws);
        managerConnection->RegisterSignalHandler(QStringLiteral("first"), &first);
        managerConnection->RegisterSignalHandler(QStringLiteral("failing"), &failing);
        // The throw stops dispatch, so the third element is never handed over; the exception text
        // is traced at error level.
        managerConnection->HandleResponseFromServer(
            "<r><first N='1'/><failing N='2'/><first N='3'/></r>");
        QCOMPARE(first.calls, QStringList{"first:1"});
        QVERIFY(Listing(10, TraceLevelError).contains(QStringLiteral("handler refused the signal")));
    }

    void documentErrors_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("error");
        // Each row pairs a document with the start of the newest error; the first three fail the
        // reader-state assertions, while the truncated one fails in the parser after its first
        // element was dispatched.
        QTest::newRow("empty") << QByteArray()
                               << "Assertion failed. Following expression is false: reader.isStartDocument()";
        QTest::newRow("text only") << QByteArray("hello")
                                   << "Assertion failed. Following expression is false: reader.readNextStartElement()";
        QTest::newRow("no root") << QByteArray("<?xml version='1.0'?>")
                                 << "Assertion failed. Following expression is false: reader.readNextStartElement()";
        QTest::newRow("truncated") << QByteArray("<response><first N='1'/><fir")
                                   << "Error parsing XML response from server: ";
    }
    void documentErrors()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, error);
        RecordingHandler first(RecordingHandler::AttributesOnly);
        managerConnection->RegisterSignalHandler(QStringLiteral("first"), &first);
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker");
        managerConnection->HandleResponseFromServer(document.toStdString());
        const QString newest = Listing(1, TraceLevelError);
        // The connection tags its records "ManagerC]".
        QVERIFY2(newest.contains(QStringLiteral("ManagerC] ") + error), qPrintable(newest));
        // Only the truncated row names `first`.
        if (document.contains("first"))
            QCOMPARE(first.calls, QStringList{"first:1"}); // signals before the fault keep their effect
    }

    // pingResponse and badLogin are answered by the connection itself.
    void loginStateFromResponses()
    {
        // No earlier test sends a `pingResponse`, so the status is still the initial one.
        QCOMPARE(managerConnection->getStatus(), QStringLiteral("connecting..."));
        managerConnection->HandleResponseFromServer(
            "<r><badLogin MinimalGuiStatus='wrong password'/></r>");
        // `badLogin` copies its `MinimalGuiStatus` attribute and sets no run id.
        QCOMPARE(managerConnection->minimalGuiStatusText, QStringLiteral("wrong password"));
        QVERIFY(managerConnection->GetCurrentRunId().isEmpty());

        managerConnection->HandleResponseFromServer(
            "<r><pingResponse CurrentRunId='6f1c' PingPeriodS='30' MinimalGuiStatus='Lab &amp; co'/></r>");
        QCOMPARE(managerConnection->GetCurrentRunId(), QStringLiteral("6f1c"));
        QCOMPARE(managerConnection->minimalGuiStatusText, QStringLiteral("Lab & co"));
        // The status ends with the ping period from the reply after a slash.
        QVERIFY2(managerConnection->getStatus().startsWith(QStringLiteral("last ping response ")) &&
                     managerConnection->getStatus().endsWith(QStringLiteral("/30 seconds ago")),
                 qPrintable(managerConnection->getStatus()));
        // The next run ping carries the stored run id.
        QVERIFY(managerConnection->BuildRunPing().find("CurrentRunId='6f1c'") != std::string::npos);

        // A `pingResponse` without attributes clears the run id.
        managerConnection->HandleResponseFromServer("<r><pingResponse/></r>");
        QVERIFY(managerConnection->GetCurrentRunId().isEmpty());
    }

    // Signal texts keep only their start in the trace, so that large replies and reports do
    // not fill memory through the ring; the record says how much was left out.
    void tracedSignalTextsAreCapped()
    {
        // 2 MiB of filler, far beyond `MaxTracedSignalBytes`.
        const std::string filler(2 * 1024 * 1024, 'x');
        managerConnection->HandleResponseFromServer("<r><bulk N='1'>" + filler + "</bulk></r>");
        const QString processing = Listing(20, TraceLevelNotable)
                                       .section(QStringLiteral("processing signal from server: "), 1, 1)
                                       .section(QStringLiteral("\r\n"), 0, 0);
        QVERIFY2(processing.startsWith(QStringLiteral("<r><bulk N='1'>xxx")), qPrintable(processing.left(100)));
        QVERIFY2(processing.size() < MaxTracedSignalBytes + 200, qPrintable(QString::number(processing.size())));
        // The 26 bytes around the filler are "<r><bulk N='1'>" (15) plus "</bulk></r>" (11), so
        // the omitted count is 2097152 + 26 - `MaxTracedSignalBytes`.
        QVERIFY2(processing.contains(QStringLiteral(" ... (%1 more bytes not shown)")
                                         .arg(filler.size() + 26 - MaxTracedSignalBytes)),
                 qPrintable(processing.right(100)));

        managerConnection->setEnabled(false); // queued, never posted
        managerConnection->SendSignalToServer("<udpRxObservation N='2' Bulk='" + filler + "' />", false, true);
        managerConnection->setEnabled(true);
        // The sending record is traced even though the connection is disabled, with the same cap
        // applied.
        const QString sending = Listing(20, TraceLevelNotable)
                                    .section(QStringLiteral("sending signal to server: "), 1, 1)
                                    .section(QStringLiteral("\r\n"), 0, 0);
        QVERIFY(sending.startsWith(QStringLiteral("<udpRxObservation N='2' Bulk='xxx")));
        QVERIFY2(sending.size() < MaxTracedSignalBytes + 200, qPrintable(QString::number(sending.size())));
        QVERIFY(sending.contains(QStringLiteral("more bytes not shown")));

        // A short text stays whole.
        managerConnection->HandleResponseFromServer("<r><small N='3'/></r>");
        // A short text is traced whole, directly followed by " @".
        QVERIFY(Listing(20, TraceLevelNotable).contains(QStringLiteral("processing signal from server: <r><small N='3'/></r> @")));
    }

    void disabledStatusWins()
    {
        managerConnection->setEnabled(false);
        // "disabled" replaces any other status, here the ping status left by an earlier test.
        QCOMPARE(managerConnection->getStatus(), QStringLiteral("disabled"));
        // Disabling is stored in the `TestManager_DisableConnection` setting as 1, and enabling
        // writes 0 back.
        QCOMPARE(GetSettingsInt32Value(TestManager_DisableConnection), 1);
        managerConnection->setEnabled(true);
        QCOMPARE(GetSettingsInt32Value(TestManager_DisableConnection), 0);
    }
};

QTEST_GUILESS_MAIN(Tst_ManagerDispatch)
#include "tst_managerdispatch.moc"
