#pragma once

#include "core/isignalhandler.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <string>

class QUdpSocket;

// The client side of the VoIP readiness test: finds out whether a device on the path to a server
// agent rewrites SIP over UDP (a SIP ALG). On startVoipReadinessClientTest it sends an INVITE and
// a REGISTER to each of the server's echo ports 5060 and 5062, collects the echoes and reports
// for each probe whether it came back byte for byte. The whole test runs inside the handler, on
// the GUI thread, and blocks it (up to about 16 s); no state survives a test.
class VoipReadinessClient : public ISignalHandler
{
public:
    static constexpr int ProbeCount = 4;
    static constexpr int AttemptCount = 4;
    static constexpr int DefaultAttemptTimeoutMs = 4000;
    // Longest echo read; a longer datagram is cut to this length.
    static constexpr int MaxEchoBytes = 1500;

    VoipReadinessClient();
    ~VoipReadinessClient() override;

    // Runs one complete test with the signal's ServerIP and LocalIP and posts its
    // voipReadinessTestResult to the test manager at once, unsealed. Reads only attributes, so
    // *handled stays false. Throws when the local port cannot be opened (no result is sent then).
    void HandleSignal(QXmlStreamReader* reader, bool* handled) override;

    // The test itself: probes, attempts and verdict. Returns the voipReadinessTestResult text.
    std::string RunTest(const QHostAddress& serverIp, const QHostAddress& localIp);

    // The probe sent to dstIp:dstPort: the INVITE template when invite is true, else the
    // REGISTER template, with "[localIp]", "[dstIp]" and "[dstPort]" replaced in that order.
    static std::string GetPacket(QHostAddress localIp, QHostAddress dstIp, int dstPort, bool invite);

    // True when some datagram of the list is exactly the probe (same length, same bytes).
    static bool PacketWasNotChanged(QList<QByteArray>& received, std::string probe);

    // How long one attempt waits for its echoes. Only tests shorten it, for the cases in which
    // echoes stay missing.
    int attemptTimeoutMs = DefaultAttemptTimeoutMs;

private:
    struct Echoes
    {
        QList<QByteArray> datagrams;
        bool heardFrom5060 = false;
        bool heardFrom5062 = false;
    };
    void CollectEchoes(QUdpSocket* socket, const QHostAddress& serverIp, Echoes* echoes) const;
};

// Replaces every occurrence of search in subject by replacement, going on after each inserted
// replacement (so a replacement is never searched again). An empty search text or an empty
// subject leaves the subject as it is.
std::string string_replace(std::string subject, const std::string& search, const std::string& replacement);
