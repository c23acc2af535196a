// What an echo server or a device on the path sends back to the readiness client: any bytes,
// read as a report and as a plain echo of a probe. The result built from them must always be
// one well-formed voipReadinessTestResult element, and a report must decode to what was encoded.
#include "fuzz/fuzzinit.h"
#include "voip/voipreadinessclient.h"

#include <QHostAddress>
#include <QXmlStreamReader>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char*>(data), static_cast<int>(size));
    VoipReadinessClient::Outcome outcome;
    outcome.attempts = 1;
    const QHostAddress own(QStringLiteral("192.0.2.10"));
    const QHostAddress server(QStringLiteral("198.51.100.20"));
    for (int i = 0; i < VoipReadinessClient::ProbeCount; ++i)
        outcome.probes[i] =
            VoipReadinessClient::BuildProbe(own, 40000, server, i % 2 ? 5062 : 5060, i < 2, 16482 + 2 * i, "0123abcd");

    QByteArray reached;
    QString seenAs;
    int reportPort = 0;
    if (const int version = VoipReadinessClient::DecodeReport(datagram, &reached, &seenAs, &reportPort)) {
        outcome.answers[0].reported = true;
        outcome.answers[0].reportVersion = version;
        outcome.answers[0].reached = reached;
        outcome.answers[0].seenAs = seenAs;
    }
    const int paired = VoipReadinessClient::PairedProbe(datagram, 5060);
    if (paired >= 0) {
        outcome.answers[paired].echoed = true;
        outcome.answers[paired].echo = datagram;
    }
    outcome.answers[3].echoed = true;
    outcome.answers[3].echo = datagram;
    outcome.unpaired << QString::fromLatin1(datagram.left(200));
    outcome.mismatchedReports = 1;
    outcome.lastMismatchFrom = QString::fromLatin1(datagram.left(60));
    outcome.answers[1].reported = true;
    outcome.answers[1].reportVersion = 2;
    outcome.answers[1].reached = datagram;
    outcome.answers[1].seenAs = QString::fromLatin1(datagram.left(40));

    const std::string result = VoipReadinessClient::ResultText("run'<&", outcome);
    QXmlStreamReader reader(QByteArray::fromStdString(result));
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("voipReadinessTestResult"))
        abort();
    reader.skipCurrentElement();
    reader.readNext();
    if (reader.hasError() || !reader.atEnd())
        abort(); // not one well-formed element

    QByteArray back;
    QString backSeenAs;
    int backPort = 0;
    const QByteArray report = VoipReadinessClient::EncodeReport(datagram, 5062, QStringLiteral("203.0.113.7"), 1024);
    if (report.size() > datagram.size() + 60 ||
        VoipReadinessClient::DecodeReport(report, &back, &backSeenAs, &backPort) != 2 ||
        back != VoipReadinessClient::WithoutPadLine(datagram) ||
        backPort != 5062 || backSeenAs != QStringLiteral("203.0.113.7:1024"))
        abort(); // a report does not decode to what was encoded
    return 0;
}
