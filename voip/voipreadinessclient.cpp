#include "voip/voipreadinessclient.h"

#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "manager/frames.h"
#include "manager/managerconnection.h"
#include "receiver/datagramreader.h"

#include <QElapsedTimer>
#include <QThread>
#include <QXmlStreamReader>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The test's own UDP socket: the any-address (IPv4 and IPv6 where the system has IPv6) and a
// port of the system's choice. Plain system calls, so that any one thread may use it.
class TestSocket
{
public:
    TestSocket()
    {
        descriptor = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (descriptor >= 0) {
            const int off = 0;
            ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
                family = AF_INET6;
                return;
            }
            ::close(descriptor);
        }
        descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); // a system without IPv6
        if (descriptor >= 0) {
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_ANY);
            if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
                family = AF_INET;
                return;
            }
            ::close(descriptor);
        }
        descriptor = -1;
        throw Exception("Failed to open local port for VoIP readiness test");
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;
    ~TestSocket() { ::close(descriptor); }

    // A refused send is not reported: it shows as a missing echo.
    void Send(const std::string& datagram, const QHostAddress& to, int port) const
    {
        sockaddr_storage destination{};
        const socklen_t length =
            SocketAddressForFamily(SourceFromHostAddress(to, static_cast<uint16_t>(port)), family, &destination);
        ::sendto(descriptor, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                 length);
    }

    // Reads one pending datagram without waiting; a longer one is cut to the buffer's size.
    // Returns its length, or -1 when nothing is pending or the read failed.
    ssize_t Receive(char* buffer, size_t size, DatagramSource* source) const
    {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t length;
        do {
            length = ::recvfrom(descriptor, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        } while (length < 0 && errno == EINTR);
        if (length >= 0)
            *source = NormalisedSource(from);
        return length;
    }

    // Waits at most timeoutMs for a datagram.
    void Wait(int timeoutMs) const
    {
        pollfd waitFor{descriptor, POLLIN, 0};
        ::poll(&waitFor, 1, timeoutMs);
    }

private:
    int descriptor = -1;
    int family = AF_INET6;
};

// Longest wait between two looks at the stop request.
constexpr int PollMs = 10;

// One test from its start to its verdict, on the calling thread. Returns false when stopped
// early (stop set); the outcome is then incomplete.
bool ProbeServer(const TestSocket& socket, const QHostAddress& serverIp, const QHostAddress& localIp,
                 int attemptTimeoutMs, const std::atomic<bool>* stop, VoipReadinessClient::Outcome* outcome);

} // namespace

// One test after the other, each with the socket its request opened, on a thread of its own
// without an event loop. A finished test goes back to the client on the GUI thread through a
// queued call, which is dropped if the client has gone meanwhile.
class VoipReadinessTestWorker : public QThread
{
public:
    struct Request
    {
        std::unique_ptr<TestSocket> socket;
        QHostAddress serverIp;
        QHostAddress localIp;
        int attemptTimeoutMs;
    };

    explicit VoipReadinessTestWorker(VoipReadinessClient* client) : client(client)
    {
        setObjectName(QStringLiteral("VoIP readiness test"));
    }
    ~VoipReadinessTestWorker() override { Stop(); }

    // The number of tests ahead of this one (running or waiting), or -1 when it is refused.
    int Enqueue(Request request)
    {
        int ahead;
        {
            std::lock_guard<std::mutex> lock(queueLock);
            ahead = static_cast<int>(waiting.size()) + (running ? 1 : 0);
            // One of the tests ahead runs or is about to; the others wait, as this one would.
            if (ahead > VoipReadinessClient::MaxWaitingTests)
                return -1;
            waiting.push_back(std::move(request));
        }
        wakeUp.notify_one();
        if (!isRunning())
            start();
        return ahead;
    }

    bool Busy() const
    {
        std::lock_guard<std::mutex> lock(queueLock);
        return running || !waiting.empty();
    }

    // Ends the running test within PollMs and forgets the waiting ones.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(queueLock);
            stopRequested = true;
        }
        wakeUp.notify_one();
        wait();
        std::lock_guard<std::mutex> lock(queueLock);
        waiting.clear();
    }

protected:
    void run() override
    {
        for (;;) {
            Request request;
            {
                std::unique_lock<std::mutex> lock(queueLock);
                wakeUp.wait(lock, [this] { return stopRequested.load() || !waiting.empty(); });
                if (stopRequested)
                    return;
                request = std::move(waiting.front());
                waiting.pop_front();
                running = true;
            }
            VoipReadinessClient::Outcome outcome;
            const bool finished = ProbeServer(*request.socket, request.serverIp, request.localIp,
                                              request.attemptTimeoutMs, &stopRequested, &outcome);
            request.socket.reset();
            if (finished) {
                VoipReadinessClient* receiver = client;
                QMetaObject::invokeMethod(
                    client, [receiver, outcome] { receiver->OnTestFinished(outcome); }, Qt::QueuedConnection);
            }
            std::lock_guard<std::mutex> lock(queueLock);
            running = false;
        }
    }

private:
    VoipReadinessClient* const client;
    mutable std::mutex queueLock;
    std::condition_variable wakeUp;
    std::deque<Request> waiting;
    bool running = false;
    std::atomic<bool> stopRequested{false};
};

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

VoipReadinessClient::VoipReadinessClient() : worker(new VoipReadinessTestWorker(this))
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
    worker.reset(); // joined before the object goes; a result still queued for it is dropped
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
    VoipReadinessTestWorker::Request request;
    request.serverIp = QHostAddress(attributes.value(QLatin1String("ServerIP")).toString());
    request.localIp = QHostAddress(attributes.value(QLatin1String("LocalIP")).toString());
    request.attemptTimeoutMs = attemptTimeoutMs;
    // Opened here, so that a port that cannot be had fails the signal as it always did.
    request.socket.reset(new TestSocket);
    const QString serverText = request.serverIp.toString();
    const int ahead = worker->Enqueue(std::move(request));
    if (ahead < 0) {
        TRACE_MESSAGE(ModuleVOIPC, TraceLevelWarning,
                      QStringLiteral("test refused: %1 tests already wait for the running one (serverIp=%2)")
                          .arg(MaxWaitingTests)
                          .arg(serverText));
    } else if (ahead > 0) {
        TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                      QStringLiteral("test waits for %1 test(s) before it (serverIp=%2)").arg(ahead).arg(serverText));
    }
}

bool VoipReadinessClient::IsBusy() const
{
    return worker->Busy();
}

void VoipReadinessClient::OnTestFinished(Outcome outcome)
{
    const std::string runId = managerConnection ? Local8Bit(managerConnection->GetCurrentRunId()) : std::string();
    const std::string result = ResultText(runId, outcome);
    if (managerConnection)
        managerConnection->SendSignalToServer(result, false, false);
    emit TestFinished(QString::fromLocal8Bit(result.c_str()));
}

std::string VoipReadinessClient::RunTest(const QHostAddress& serverIp, const QHostAddress& localIp)
{
    Outcome outcome;
    ProbeServer(TestSocket(), serverIp, localIp, attemptTimeoutMs, nullptr, &outcome);
    const std::string runId = managerConnection ? Local8Bit(managerConnection->GetCurrentRunId()) : std::string();
    return ResultText(runId, outcome);
}

// Built by concatenation rather than with a fixed-size format buffer, so that no run id, however
// long once escaped, can cut the element short.
std::string VoipReadinessClient::ResultText(const std::string& runId, Outcome& outcome)
{
    const std::string head = "<voipReadinessTestResult CurrentRunId='" + EscapeXml(runId) + "' ";
    Echoes& echoes = outcome.echoes;
    if (echoes.datagrams.size() == ProbeCount) {
        // A probe without an identical copy anywhere among the echoes was altered on the way.
        const auto verdict = [&](int probe) {
            return EscapeXml(Verdict(!PacketWasNotChanged(echoes.datagrams, outcome.probes[probe])));
        };
        return head + "SipAlgIsPresent_UdpInvite5060='" + verdict(0) + "' SipAlgIsPresent_UdpInvite5062='" +
               verdict(1) + "' SipAlgIsPresent_UdpRegister5060='" + verdict(2) +
               "' SipAlgIsPresent_UdpRegister5062='" + verdict(3) + "' Result='Test completed' />";
    }
    std::string ports;
    if (echoes.heardFrom5060)
        ports += "5060 ";
    if (echoes.heardFrom5062)
        ports += "5062 ";
    if (!ports.empty())
        ports = "from port(s) " + ports;
    return head + "Result='" +
           EscapeXml("No connection to server, " + std::to_string(echoes.datagrams.size()) +
                     "/4 packets received in response " + ports) +
           "' />";
}

namespace {

// Reads the echoes as they come until four are in or the attempt's time is up. Only datagrams
// from the server's address and one of its two echo ports count: a stray datagram from elsewhere
// must not complete a test.
bool CollectEchoes(const TestSocket& socket, const QHostAddress& serverIp, int attemptTimeoutMs,
                   const std::atomic<bool>* stop, VoipReadinessClient::Echoes* echoes)
{
    const QHostAddress server = PlainAddress(serverIp);
    char buffer[VoipReadinessClient::MaxEchoBytes];
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (stop && stop->load())
            return false;
        const qint64 left = attemptTimeoutMs - timer.elapsed();
        socket.Wait(static_cast<int>(std::max<qint64>(0, std::min<qint64>(left + 1, PollMs))));
        DatagramSource from;
        ssize_t length;
        while (echoes->datagrams.size() < VoipReadinessClient::ProbeCount &&
               (length = socket.Receive(buffer, sizeof buffer, &from)) >= 0) {
            const QHostAddress source = HostAddressOf(from);
            const bool fromEchoPort = from.port == Port5060 || from.port == Port5062;
            if (source == server && fromEchoPort) {
                echoes->heardFrom5060 = echoes->heardFrom5060 || from.port == Port5060;
                echoes->heardFrom5062 = echoes->heardFrom5062 || from.port == Port5062;
                TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                              QStringLiteral("received %1B from server (%2:%3)")
                                  .arg(length)
                                  .arg(source.toString())
                                  .arg(from.port));
                echoes->datagrams.append(QByteArray(buffer, static_cast<int>(length)));
            } else {
                TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                              QStringLiteral("ignoring %1B from %2:%3: not the server's echo port")
                                  .arg(length)
                                  .arg(source.toString())
                                  .arg(from.port));
            }
        }
        if (echoes->datagrams.size() == VoipReadinessClient::ProbeCount)
            return true;
        if (timer.elapsed() > attemptTimeoutMs)
            return true;
    }
}

bool ProbeServer(const TestSocket& socket, const QHostAddress& serverIp, const QHostAddress& localIp,
                 int attemptTimeoutMs, const std::atomic<bool>* stop, VoipReadinessClient::Outcome* outcome)
{
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                  QStringLiteral("starting: localIp=%1, serverIp=%2").arg(localIp.toString(), serverIp.toString()));
    // The probes announce port 5060 in their Via and Contact lines although they leave from
    // this port of the system's choice.
    for (int i = 0; i < VoipReadinessClient::ProbeCount; ++i)
        outcome->probes[i] = VoipReadinessClient::GetPacket(localIp, serverIp, probeKinds[i].port, probeKinds[i].invite);

    VoipReadinessClient::Echoes& echoes = outcome->echoes;
    for (int attempt = 0; attempt < VoipReadinessClient::AttemptCount &&
                          echoes.datagrams.size() < VoipReadinessClient::ProbeCount;
         ++attempt) {
        echoes = VoipReadinessClient::Echoes();
        for (int i = 0; i < VoipReadinessClient::ProbeCount; ++i)
            socket.Send(outcome->probes[i], serverIp, probeKinds[i].port);
        if (!CollectEchoes(socket, serverIp, attemptTimeoutMs, stop, &echoes))
            return false;
    }
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                  QStringLiteral("received %1 packets from server").arg(echoes.datagrams.size()));
    return true;
}

} // namespace
