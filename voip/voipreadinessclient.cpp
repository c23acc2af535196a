#include "voip/voipreadinessclient.h"

#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "manager/managerconnection.h"

#include <QElapsedTimer>
#include <QThread>
#include <QUdpSocket>
#include <QXmlStreamReader>
#include <memory>

namespace {

const char* const signalName = "startVoipReadinessClientTest";

// The two probe templates, byte for byte: "Content-Length" and the tag, branch and Call-ID values
// stay as they are whatever the length of the addresses put in.
const char* const inviteTemplate =
    "INVITE sip:17775550123@[dstIp]:[dstPort] SIP/2.0\r\n"
    "Via: SIP/2.0/UDP [localIp]:5060;branch=z9hG4bK-467cc605\r\n"
    "From: Norvastelle <sip:17775550123@[dstIp]>;tag=8e059c0484ff02ado0\r\n"
    "To: sip:17775550123@[dstIp]\r\n"
    "Call-ID: ce8cc10-3400b211@[localIp]\r\n"
    "CSeq: 101 INVITE\r\n"
    "Max-Forwards: 70\r\n"
    "Contact: Norvastelle <sip:17775550123@[localIp]:5060>\r\n"
    "Expires: 60\r\n"
    "User-Agent: Norvastelle\r\n"
    "Content-Length: 308\r\n"
    "Allow: ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER\r\n"
    "Supported: replaces\r\n"
    "Content-Type: application/sdp\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 276061282 276061282 IN IP4 [localIp]\r\n"
    "s=-\r\n"
    "c=IN IP4 [localIp]\r\n"
    "t=0 0\r\n"
    "m=audio 16482 RTP/AVP 0 8 18 100 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729a/8000\r\n"
    "a=rtpmap:100 NSE/8000\r\n"
    "a=fmtp:100 192-193\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:30\r\n"
    "a=sendrecv\r\n";

const char* const registerTemplate =
    "REGISTER sip:[dstIp]:[dstPort] SIP/2.0\r\n"
    "Via: SIP/2.0/UDP [localIp]:5060;branch=z9hG4bK-7d0f94c9\r\n"
    "From: Norvastelle <sip:17775550123@[dstIp]>;tag=1b38e99fe68ccce9o0\r\n"
    "To: Norvastelle <sip:17775550123@[dstIp]>\r\n"
    "Call-ID: 11256979-ca11b60c@[localIp]\r\n"
    "CSeq: 7990 REGISTER\r\n"
    "Max-Forwards: 70\r\n"
    "Contact: Norvastelle <sip:17775550123@[localIp]:5060>\r\n"
    "User-Agent: Cisco/SPA303-7.4.7\r\n"
    "Expires: 3600\r\n"
    "Content-Length: 0\r\n"
    "Allow: ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER, UPDATE\r\n"
    "Supported: replaces\r\n"
    "\r\n";

constexpr int Port5060 = 5060;
constexpr int Port5062 = 5062;

// The four probes in sending order.
struct ProbeKind
{
    bool invite;
    int port;
};
constexpr ProbeKind probeKinds[VoipReadinessClient::ProbeCount] = {
    {true, Port5060}, {true, Port5062}, {false, Port5060}, {false, Port5062}};

std::string Local8Bit(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

// An IPv4 peer seen through the dual-stack socket is reported IPv4-mapped; compared as IPv4.
QHostAddress PlainAddress(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

const char* Verdict(bool sipAlgIsPresent)
{
    return sipAlgIsPresent ? "true" : "false";
}

} // namespace

std::string string_replace(std::string subject, const std::string& search, const std::string& replacement)
{
    if (search.empty() || subject.empty())
        return subject;
    std::string::size_type position = 0;
    while ((position = subject.find(search, position)) != std::string::npos) {
        subject.replace(position, search.size(), replacement);
        position += replacement.size();
    }
    return subject;
}

VoipReadinessClient::VoipReadinessClient()
{
    TRACE_SCOPE(ModuleVOIPC, TraceLevelRoutine);
    if (managerConnection)
        managerConnection->RegisterSignalHandler(QLatin1String(signalName), this);
}

VoipReadinessClient::~VoipReadinessClient()
{
    TRACE_SCOPE(ModuleVOIPC, TraceLevelRoutine);
    if (managerConnection)
        managerConnection->UnregisterSignalHandler(QLatin1String(signalName), this);
}

std::string VoipReadinessClient::GetPacket(QHostAddress localIp, QHostAddress dstIp, int dstPort, bool invite)
{
    std::string packet = invite ? inviteTemplate : registerTemplate;
    packet = string_replace(packet, "[localIp]", Local8Bit(localIp.toString()));
    packet = string_replace(packet, "[dstIp]", Local8Bit(dstIp.toString()));
    return string_replace(packet, "[dstPort]", std::to_string(dstPort));
}

bool VoipReadinessClient::PacketWasNotChanged(QList<QByteArray>& received, std::string probe)
{
    for (const QByteArray& datagram : qAsConst(received)) {
        if (static_cast<std::string::size_type>(datagram.size()) == probe.size() &&
            probe.compare(0, probe.size(), datagram.constData(), probe.size()) == 0)
            return true;
    }
    return false;
}

void VoipReadinessClient::HandleSignal(QXmlStreamReader* reader, bool* handled)
{
    TRACE_SCOPE(ModuleVOIPC, TraceLevelRoutine);
    NRI_ASSERT(reader->name() == "startVoipReadinessClientTest");
    // Only attributes are read: *handled stays false and the dispatch moves the reader on.
    Q_UNUSED(handled);
    const QXmlStreamAttributes attributes = reader->attributes();
    const QHostAddress serverIp(attributes.value(QLatin1String("ServerIP")).toString());
    const QHostAddress localIp(attributes.value(QLatin1String("LocalIP")).toString());
    const std::string result = RunTest(serverIp, localIp);
    if (managerConnection)
        managerConnection->SendSignalToServer(result, false, false);
}

std::string VoipReadinessClient::RunTest(const QHostAddress& serverIp, const QHostAddress& localIp)
{
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                  QStringLiteral("starting: localIp=%1, serverIp=%2").arg(localIp.toString(), serverIp.toString()));
    // The probes announce port 5060 in their Via and Contact lines although they leave from
    // this port of the system's choice.
    std::unique_ptr<QUdpSocket> socket(new QUdpSocket);
    if (!socket->bind(QHostAddress::Any, 0))
        throw Exception("Failed to open local port for VoIP readiness test");

    std::string probes[ProbeCount];
    for (int i = 0; i < ProbeCount; ++i)
        probes[i] = GetPacket(localIp, serverIp, probeKinds[i].port, probeKinds[i].invite);

    Echoes echoes;
    for (int attempt = 0; attempt < AttemptCount && echoes.datagrams.size() < ProbeCount; ++attempt) {
        echoes = Echoes();
        for (int i = 0; i < ProbeCount; ++i) {
            // A refused send is not reported: it shows as a missing echo.
            socket->writeDatagram(probes[i].data(), static_cast<qint64>(probes[i].size()), serverIp,
                                  static_cast<quint16>(probeKinds[i].port));
        }
        CollectEchoes(socket.get(), serverIp, &echoes);
    }
    socket->close();
    socket.reset();
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                  QStringLiteral("received %1 packets from server").arg(echoes.datagrams.size()));

    const std::string runId = managerConnection ? Local8Bit(managerConnection->GetCurrentRunId()) : std::string();
    if (echoes.datagrams.size() == ProbeCount) {
        // A probe without an identical copy anywhere among the echoes was altered on the way.
        return Format("<voipReadinessTestResult CurrentRunId='%s' SipAlgIsPresent_UdpInvite5060='%s' "
                      "SipAlgIsPresent_UdpInvite5062='%s' SipAlgIsPresent_UdpRegister5060='%s' "
                      "SipAlgIsPresent_UdpRegister5062='%s' Result='Test completed' />",
                      runId.c_str(), Verdict(!PacketWasNotChanged(echoes.datagrams, probes[0])),
                      Verdict(!PacketWasNotChanged(echoes.datagrams, probes[1])),
                      Verdict(!PacketWasNotChanged(echoes.datagrams, probes[2])),
                      Verdict(!PacketWasNotChanged(echoes.datagrams, probes[3])));
    }
    std::string ports;
    if (echoes.heardFrom5060)
        ports += "5060 ";
    if (echoes.heardFrom5062)
        ports += "5062 ";
    if (!ports.empty())
        ports = "from port(s) " + ports;
    return Format("<voipReadinessTestResult CurrentRunId='%s' Result='No connection to server, %i/4 packets "
                  "received in response %s' />",
                  runId.c_str(), echoes.datagrams.size(), ports.c_str());
}

// Reads at most one datagram every 10 ms until four echoes are in or the attempt's time is up.
// Only datagrams from the server's address and one of its two echo ports count: a stray datagram
// from elsewhere must not complete a test.
void VoipReadinessClient::CollectEchoes(QUdpSocket* socket, const QHostAddress& serverIp, Echoes* echoes) const
{
    const QHostAddress server = PlainAddress(serverIp);
    char buffer[MaxEchoBytes];
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (socket->hasPendingDatagrams()) {
            QHostAddress sourceAddress;
            quint16 sourcePort = 0;
            const qint64 length = socket->readDatagram(buffer, sizeof buffer, &sourceAddress, &sourcePort);
            if (length >= 0) {
                const QHostAddress source = PlainAddress(sourceAddress);
                const bool fromEchoPort = sourcePort == Port5060 || sourcePort == Port5062;
                if (source == server && fromEchoPort) {
                    echoes->heardFrom5060 = echoes->heardFrom5060 || sourcePort == Port5060;
                    echoes->heardFrom5062 = echoes->heardFrom5062 || sourcePort == Port5062;
                    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                                  QStringLiteral("received %1B from server (%2:%3)")
                                      .arg(length)
                                      .arg(source.toString())
                                      .arg(sourcePort));
                    echoes->datagrams.append(QByteArray(buffer, static_cast<int>(length)));
                } else {
                    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                                  QStringLiteral("ignoring %1B from %2:%3: not the server's echo port")
                                      .arg(length)
                                      .arg(source.toString())
                                      .arg(sourcePort));
                }
            }
        }
        QThread::msleep(10);
        if (echoes->datagrams.size() == ProbeCount)
            return;
        if (timer.elapsed() > attemptTimeoutMs)
            return;
    }
}
