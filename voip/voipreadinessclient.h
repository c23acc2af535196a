#pragma once

#include "core/isignalhandler.h"
#include "manager/signalhandlerregistration.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

class VoipReadinessTestWorker;

// The client side of the VoIP readiness test: finds out whether a device on the path to a server
// agent rewrites SIP over UDP (a SIP ALG). On startVoipReadinessClientTest it sends an INVITE and
// a REGISTER to each of the server's echo ports 5060 and 5062, collects the echoes and reports
// for each probe whether it came back byte for byte. No state survives a test.
//
// A test lasts up to about 16 s. It runs on a worker thread of its own, so that the GUI thread
// (the window, and the manager connection's tick with its pings) goes on meanwhile; the result
// comes back to the GUI thread, which sends it to the test manager as soon as the test ends.
// Tests run one after the other: a request that comes while one runs waits for it (up to
// MaxWaitingTests requests wait; one more is refused), and each wait and refusal leaves a record.
class VoipReadinessClient : public QObject, public ISignalHandler
{
    Q_OBJECT
public:
    static constexpr int ProbeCount = 4;
    static constexpr int AttemptCount = 4;
    // Four attempts stay within 16 s together with the sending and the last reads.
    static constexpr int DefaultAttemptTimeoutMs = 3900;
    // Longest echo read; a longer datagram is cut to this length.
    static constexpr int MaxEchoBytes = 4000;
    // After the last missing answer, how long reports are waited for where answers came as
    // plain echoes (an echo server of an older version sends no report).
    static constexpr int ReportGraceMs = 300;
    // The header line that asks an echo server for a report of what reached it in place of the
    // echo; " nonce=" and the test's nonce follow it. The nonce is a header of our own, which no
    // SIP ALG rewrites and which an older echo server echoes with the rest: only answers that
    // carry it are this test's. An older server does not know this line and echoes the probe.
    static constexpr const char* ReportRequestLine = "X-Norvastelle-Echo: report/2";
    // Padding that makes room for the report in the probe's own length: the report leaves this
    // line out and adds its first line and where the probe came from, so that it is never longer
    // than the probe (an echo server answers nothing with more bytes than it got).
    static constexpr const char* PadLinePrefix = "X-Norvastelle-Pad: ";
    static constexpr int PadChars = 64;
    // The first line of a report. Its rest is "<port> <address> <port>\n" and the datagram's
    // bytes without the padding line, each byte with its top bit flipped, so that no SIP ALG
    // finds text in it to read or rewrite. "NRI-ECHO-REPORT/1" (base64, sent beside the echo) is
    // an older server's, to an older client.
    static constexpr const char* ReportFirstLine = "NRI-ECHO-REPORT/2";
    static constexpr const char* OlderReportFirstLine = "NRI-ECHO-REPORT/1";
    // Requests that may wait for the running test. Each holds its local port meanwhile.
    static constexpr int MaxWaitingTests = 16;

    // What one test heard in its last attempt.
    struct Echoes
    {
        QList<QByteArray> datagrams;
        bool heardFrom5060 = false;
        bool heardFrom5062 = false;
    };
    // What came back for one probe: its first plain echo, and what reached the echo server as
    // that server reported it (a server of an older version sends no report).
    struct ProbeAnswer
    {
        bool echoed = false;
        QByteArray echo;
        bool reported = false;
        int reportVersion = 0; // 2: the report came in place of the echo
        QByteArray reached;
        QString seenAs; // the probe's source as the echo server saw it, "address:port"
    };
    // A finished test: the probes it sent and their echoes.
    struct Outcome
    {
        std::string probes[ProbeCount];
        Echoes echoes; // the plain echoes paired with a probe, one per probe at most
        ProbeAnswer answers[ProbeCount];
        QString probeSource;        // "address:port" that the probes name as their own
        QStringList unpaired;       // datagrams from the server that pair with no probe
        int attempts = 0;
        QByteArray nonce;           // this test's, in every probe
        int mismatchedReports = 0;  // reports and echoes from the server's ports without it
        int mismatchedEchoes = 0;
        QString lastMismatchFrom;   // "address:port"
    };

    // The probe a SIP phone at ownIp:ownPort would send: the template of GetPacket with the port
    // in Via and Contact, the media port in the SDP, a Content-Length that matches the body, and
    // the report request line with the nonce and the padding line at the end of the header.
    static std::string BuildProbe(const QHostAddress& ownIp, int ownPort, const QHostAddress& dstIp, int dstPort,
                                  bool invite, int mediaPort, const QByteArray& nonce);
    // A new random nonce: 32 hexadecimal digits (128 bits).
    static QByteArray NewNonce();
    // The datagram without its padding line (the first one in its header), as a report holds it.
    static QByteArray WithoutPadLine(const QByteArray& datagram);
    // True when the datagram carries the nonce in its report request line.
    static bool CarriesNonce(const QByteArray& datagram, const QByteArray& nonce);
    // The index of the probe (0..3) that a datagram from the server's port answers: by the
    // method of its first line and the port; -1 when none.
    static int PairedProbe(const QByteArray& sip, int serverPort);
    // A report datagram decoded: what reached the server and where from, and the report's
    // version (2, or 1 for an older server's). 0 when it is none.
    static int DecodeReport(const QByteArray& datagram, QByteArray* reached, QString* seenAs, int* serverPort);
    // The report an echo server sends for a datagram it received at port from seenAs.
    static QByteArray EncodeReport(const QByteArray& received, int port, const QString& seenAddress, int seenPort);
    // True when the datagram asks for a report in place of the echo (the request line among its
    // header lines).
    static bool AsksForReport(const char* data, size_t length);
    // Header by header and SDP line by line: "old -> new" for each line that changed, "added"
    // and "removed" for lines without a counterpart.
    static QStringList LineChanges(const QByteArray& before, const QByteArray& after);

    VoipReadinessClient();
    // Stops a running test (its result is not sent) and drops the waiting ones.
    ~VoipReadinessClient() override;

    // Opens the test's local port with the signal's ServerIP and LocalIP and hands the test to
    // the worker thread; returns at once. Reads only attributes, so *handled stays false. Throws
    // when the local port cannot be opened (no result is sent then).
    void HandleSignal(QXmlStreamReader* reader, bool* handled) override;

    // The test itself, on the calling thread: probes, attempts and verdict. Returns the
    // voipReadinessTestResult text without sending it.
    std::string RunTest(const QHostAddress& serverIp, const QHostAddress& localIp);

    // The probe sent to dstIp:dstPort: the INVITE template when invite is true, else the
    // REGISTER template, with "[localIp]", "[dstIp]" and "[dstPort]" replaced in that order.
    static std::string GetPacket(QHostAddress localIp, QHostAddress dstIp, int dstPort, bool invite);

    // True when some datagram of the list is exactly the probe (same length, same bytes).
    static bool PacketWasNotChanged(QList<QByteArray>& received, std::string probe);

    // The voipReadinessTestResult text of a finished test; the run id is escaped for XML.
    static std::string ResultText(const std::string& runId, Outcome& outcome);

    // Whether a test runs or waits now. GUI thread.
    bool IsBusy() const;

    // How long one attempt waits for its echoes. Only tests shorten it, for the cases in which
    // echoes stay missing. Taken when a test is requested.
    int attemptTimeoutMs = DefaultAttemptTimeoutMs;

signals:
    // A test's result has just been handed to the manager connection. GUI thread.
    void TestFinished(const QString& result);

private slots:
    void DeliverFinishedTests();

private:
    void OnTestFinished(Outcome outcome);

    std::unique_ptr<VoipReadinessTestWorker> worker;
    // Last, so that it goes first: no signal reaches a half-destroyed handler.
    SignalHandlerRegistration registration;
};

// Replaces every occurrence of search in subject by replacement, going on after each inserted
// replacement (so a replacement is never searched again). An empty search text or an empty
// subject leaves the subject as it is.
std::string string_replace(std::string subject, const std::string& search, const std::string& replacement);
