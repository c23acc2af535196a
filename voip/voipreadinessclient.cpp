#include "voip/voipreadinessclient.h"

#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "core/socketaddress.h"
#include "manager/frames.h"
#include "manager/managerconnection.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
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
#include <utility>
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

    // The port the system chose.
    int Port() const
    {
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            return 0;
        return NormalisedSource(bound).port;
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
// without an event loop. A finished test's outcome waits under the queue's lock until the client
// takes it on the GUI thread, woken by a queued call that is dropped if the client has gone
// meanwhile. The outcome crosses threads under that lock, not inside the queued call's event.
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

    std::deque<VoipReadinessClient::Outcome> TakeFinished()
    {
        std::lock_guard<std::mutex> lock(queueLock);
        return std::exchange(finishedTests, {});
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
            {
                std::lock_guard<std::mutex> lock(queueLock);
                if (finished)
                    finishedTests.push_back(std::move(outcome));
                running = false;
            }
            if (finished)
                QMetaObject::invokeMethod(client, "DeliverFinishedTests", Qt::QueuedConnection);
        }
    }

private:
    VoipReadinessClient* const client;
    mutable std::mutex queueLock;
    std::condition_variable wakeUp;
    std::deque<Request> waiting;
    std::deque<VoipReadinessClient::Outcome> finishedTests;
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

VoipReadinessClient::VoipReadinessClient()
    : worker(new VoipReadinessTestWorker(this)), registration(signalName, this)
{
    TRACE_SCOPE(ModuleVOIPC, TraceLevelRoutine);
}

VoipReadinessClient::~VoipReadinessClient()
{
    TRACE_SCOPE(ModuleVOIPC, TraceLevelRoutine);
    worker.reset(); // joined before the object goes; a result still queued for it is dropped
}

std::string VoipReadinessClient::GetPacket(QHostAddress localIp, QHostAddress dstIp, int dstPort, bool invite)
{
    std::string packet = invite ? inviteTemplate : registerTemplate;
    packet = string_replace(packet, "[localIp]", Local8Bit(localIp.toString()));
    packet = string_replace(packet, "[dstIp]", Local8Bit(dstIp.toString()));
    return string_replace(packet, "[dstPort]", std::to_string(dstPort));
}

std::string VoipReadinessClient::BuildProbe(const QHostAddress& ownIp, int ownPort, const QHostAddress& dstIp,
                                            int dstPort, bool invite, int mediaPort, const QByteArray& nonce)
{
    std::string packet = invite ? inviteTemplate : registerTemplate;
    const bool ipv6 = ownIp.protocol() == QAbstractSocket::IPv6Protocol;
    // RFC 3261 host:port, an IPv6 address in brackets (RFC 2732); RFC 4566 "IN IP6" for one.
    const std::string own = Local8Bit(ownIp.toString());
    packet = string_replace(packet, "[localIp]:5060", (ipv6 ? "[" + own + "]" : own) + ":" + std::to_string(ownPort));
    if (ipv6)
        packet = string_replace(packet, "IN IP4 [localIp]", "IN IP6 [localIp]");
    packet = string_replace(packet, "m=audio 16482 ", "m=audio " + std::to_string(mediaPort) + " ");
    const std::string server = Local8Bit(dstIp.toString());
    packet = string_replace(packet, "[dstIp]:[dstPort]",
                            (dstIp.protocol() == QAbstractSocket::IPv6Protocol ? "[" + server + "]" : server) +
                                ":[dstPort]");
    packet = string_replace(packet, "[localIp]", own);
    packet = string_replace(packet, "[dstIp]", server);
    packet = string_replace(packet, "[dstPort]", std::to_string(dstPort));
    const std::string::size_type headerEnd = packet.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return packet;
    const std::string::size_type bodyLength = packet.size() - (headerEnd + 4);
    packet.insert(headerEnd + 2, std::string(ReportRequestLine) + " nonce=" + nonce.toStdString() + "\r\n" +
                                     PadLinePrefix + std::string(PadChars, '.') + "\r\n");
    const std::string lengthName = "Content-Length: ";
    const std::string::size_type at = packet.find("\r\n" + lengthName);
    if (at != std::string::npos) {
        const std::string::size_type valueStart = at + 2 + lengthName.size();
        const std::string::size_type valueEnd = packet.find("\r\n", valueStart);
        packet.replace(valueStart, valueEnd - valueStart, std::to_string(bodyLength));
    }
    return packet;
}

int VoipReadinessClient::PairedProbe(const QByteArray& sip, int serverPort)
{
    const int space = sip.indexOf(' ');
    const QByteArray method = space > 0 ? sip.left(space) : QByteArray();
    for (int i = 0; i < ProbeCount; ++i) {
        if (probeKinds[i].port == serverPort && method == (probeKinds[i].invite ? "INVITE" : "REGISTER"))
            return i;
    }
    return -1;
}

QByteArray VoipReadinessClient::NewNonce()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

namespace {

// Where the header's first line starting with name begins (after its CR LF), or -1.
int HeaderLineAt(const QByteArray& datagram, const QByteArray& name)
{
    const int headerEnd = datagram.indexOf("\r\n\r\n");
    const int at = datagram.indexOf("\r\n" + name);
    if (at < 0 || (headerEnd >= 0 && at >= headerEnd))
        return -1;
    return at + 2;
}

// Flips the top bit of every byte: what was text is no text any more, and the length stays.
QByteArray Masked(QByteArray bytes)
{
    for (char& byte : bytes)
        byte = static_cast<char>(static_cast<unsigned char>(byte) ^ 0x80u);
    return bytes;
}

} // namespace

QByteArray VoipReadinessClient::WithoutPadLine(const QByteArray& datagram)
{
    const int at = HeaderLineAt(datagram, PadLinePrefix);
    if (at < 0)
        return datagram;
    const int end = datagram.indexOf("\r\n", at);
    return end < 0 ? datagram : datagram.left(at) + datagram.mid(end + 2);
}

bool VoipReadinessClient::CarriesNonce(const QByteArray& datagram, const QByteArray& nonce)
{
    const int at = HeaderLineAt(datagram, ReportRequestLine);
    if (at < 0 || nonce.isEmpty())
        return false;
    const int end = datagram.indexOf("\r\n", at);
    const QByteArray line = datagram.mid(at, end - at);
    return line == QByteArray(ReportRequestLine) + " nonce=" + nonce;
}

QByteArray VoipReadinessClient::EncodeReport(const QByteArray& received, int port, const QString& seenAddress,
                                             int seenPort)
{
    const QByteArray head = QStringLiteral("%1 %2 %3\n").arg(port).arg(seenAddress).arg(seenPort).toLatin1();
    return QByteArray(ReportFirstLine) + "\r\n" + Masked(head + WithoutPadLine(received));
}

int VoipReadinessClient::DecodeReport(const QByteArray& datagram, QByteArray* reached, QString* seenAs,
                                      int* serverPort)
{
    QByteArray decoded;
    int version = 0;
    const QByteArray first = QByteArray(ReportFirstLine) + "\r\n";
    const QByteArray older = QByteArray(OlderReportFirstLine) + "\r\n";
    if (datagram.startsWith(first)) {
        decoded = Masked(datagram.mid(first.size()));
        version = 2;
    } else if (datagram.startsWith(older)) {
        decoded = QByteArray::fromBase64(datagram.mid(older.size()));
        version = 1;
    } else {
        return 0;
    }
    const int newline = decoded.indexOf('\n');
    if (newline < 0)
        return 0;
    const QList<QByteArray> head = decoded.left(newline).split(' ');
    if (head.size() != 3)
        return 0;
    bool portOk = false;
    *serverPort = head.at(0).toInt(&portOk);
    if (!portOk)
        return 0;
    const QString address = QString::fromLatin1(head.at(1));
    *seenAs = (address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address) +
              QLatin1Char(':') + QString::fromLatin1(head.at(2));
    *reached = decoded.mid(newline + 1);
    return version;
}

bool VoipReadinessClient::AsksForReport(const char* data, size_t length)
{
    return HeaderLineAt(QByteArray::fromRawData(data, static_cast<int>(length)), QByteArray(ReportRequestLine) + " ") >= 0;
}

namespace {

QString Printable(const QByteArray& line)
{
    QString text = QString::fromLatin1(line);
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            c = QLatin1Char('?');
    }
    return text.isEmpty() ? QStringLiteral("(empty line)") : text;
}

} // namespace

QStringList VoipReadinessClient::LineChanges(const QByteArray& before, const QByteArray& after)
{
    QStringList changes;
    if (before == after)
        return changes;
    const QList<QByteArray> old = before.split('\n');
    const QList<QByteArray> now = after.split('\n');
    const auto trimmed = [](QByteArray line) { return line.endsWith('\r') ? line.chopped(1) : line; };
    if (old.size() == now.size()) {
        // An ALG rewrites lines where they stand.
        for (int i = 0; i < old.size(); ++i) {
            if (trimmed(old.at(i)) != trimmed(now.at(i)))
                changes << Printable(trimmed(old.at(i))) + QStringLiteral(" -> ") + Printable(trimmed(now.at(i)));
        }
    } else {
        QList<QByteArray> left = now;
        for (const QByteArray& line : old) {
            if (!left.removeOne(line))
                changes << QStringLiteral("removed ") + Printable(trimmed(line));
        }
        for (const QByteArray& line : qAsConst(left))
            changes << QStringLiteral("added ") + Printable(trimmed(line));
    }
    if (changes.isEmpty())
        changes << QStringLiteral("line ends changed (%1 -> %2 bytes)").arg(before.size()).arg(after.size());
    return changes;
}

// The address this host sends from toward the server: what a phone puts in its probes. The
// test manager's LocalIP is often the public address of a NAT in front of this host, which an
// ALG finds nowhere in its table and so leaves alone. Null when there is no route.
static QHostAddress OwnAddressToward(const QHostAddress& server)
{
    const QHostAddress plain = PlainAddress(server);
    if (plain.isNull())
        return QHostAddress();
    const DatagramSource to = SourceFromHostAddress(plain, Port5060);
    const int descriptor = ::socket(to.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return QHostAddress();
    QHostAddress own;
    const socklen_t length = to.address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&to.address), length) == 0) {
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
            own = PlainAddress(HostAddressOf(NormalisedSource(bound)));
    }
    ::close(descriptor);
    return own;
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

void VoipReadinessClient::DeliverFinishedTests()
{
    for (Outcome& outcome : worker->TakeFinished())
        OnTestFinished(std::move(outcome));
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

namespace {

const char* const probeNames[VoipReadinessClient::ProbeCount] = {"UdpInvite5060", "UdpInvite5062", "UdpRegister5060",
                                                                   "UdpRegister5062"};
const char* const probeWords[VoipReadinessClient::ProbeCount] = {"INVITE to 5060", "INVITE to 5062",
                                                                   "REGISTER to 5060", "REGISTER to 5062"};

// An attribute's text is cut at this length: a path that mangles everything must not make the
// result unbounded.
constexpr int MaxFindingChars = 2000;

// Findings quote what a device on the path sent, which may hold characters that XML cannot
// carry even as references: those are shown as '?', so the result always goes out.
std::string Attribute(const char* name, const QString& value)
{
    QString text = value;
    if (text.size() > MaxFindingChars)
        text = text.left(MaxFindingChars - 3) + QStringLiteral("...");
    for (QChar& c : text) {
        const ushort code = c.unicode();
        if ((code < 0x20 && code != '\t' && code != '\n' && code != '\r') || code == 0xfffe || code == 0xffff)
            c = QLatin1Char('?');
    }
    return std::string(" ") + name + "='" + EscapeXml(text.toUtf8().toStdString()) + "'";
}

// What one probe's answers tell. decided is false when neither an echo nor a report came.
struct ProbeFinding
{
    bool decided = false;
    bool algIsPresent = false;
    QString changes; // for the engineer: what changed, in which direction
};

ProbeFinding FindingOf(const std::string& probeText, const VoipReadinessClient::ProbeAnswer& answer)
{
    ProbeFinding finding;
    const QByteArray probe = QByteArray::fromStdString(probeText);
    QStringList parts;
    if (answer.reported) {
        finding.decided = true;
        // A report holds the probe without its padding line.
        const QStringList out = VoipReadinessClient::LineChanges(VoipReadinessClient::WithoutPadLine(probe),
                                                                 VoipReadinessClient::WithoutPadLine(answer.reached));
        if (!out.isEmpty())
            parts << QStringLiteral("on the way to the server: ") + out.join(QStringLiteral("; "));
        if (answer.echoed) {
            const QStringList back = VoipReadinessClient::LineChanges(answer.reached, answer.echo);
            if (!back.isEmpty())
                parts << QStringLiteral("on the way back: ") + back.join(QStringLiteral("; "));
        } else if (answer.reportVersion < 2) {
            parts << QStringLiteral("its echo did not come back (dropped or sent elsewhere on the way back)");
        }
        finding.algIsPresent = !out.isEmpty() || (answer.echoed && answer.echo != answer.reached);
    } else if (answer.echoed) {
        // An echo server without reports: only the round trip can be compared.
        finding.decided = true;
        finding.algIsPresent = answer.echo != probe;
        const QStringList both = VoipReadinessClient::LineChanges(probe, answer.echo);
        if (!both.isEmpty())
            parts << QStringLiteral("there and back: ") + both.join(QStringLiteral("; "));
    }
    finding.changes = parts.join(QStringLiteral(" | "));
    return finding;
}

// Where the server saw the probes come from, one entry per flow: the probes to 5060 leave as one
// flow and those to 5062 as another, and a NAT that picks a port per flow shows them apart. One
// address and port where all agree; else each with the port it went to, comma-separated.
QString SeenByServerAs(const VoipReadinessClient::Outcome& outcome)
{
    QStringList distinct;
    for (const auto& answer : outcome.answers)
        if (!answer.seenAs.isEmpty() && !distinct.contains(answer.seenAs))
            distinct << answer.seenAs;
    if (distinct.size() <= 1)
        return distinct.isEmpty() ? QString() : distinct.first();
    QStringList flows;
    for (int i = 0; i < VoipReadinessClient::ProbeCount; ++i) {
        const QString& seen = outcome.answers[i].seenAs;
        const QString flow = QStringLiteral("%1 (to %2)").arg(seen).arg(probeKinds[i].port);
        if (!seen.isEmpty() && !flows.contains(flow))
            flows << flow;
    }
    return flows.join(QStringLiteral(", "));
}

// A device that drops one SIP method while the other passes to the same port reads SIP: a plain
// filter or a lost link cannot tell an INVITE from a REGISTER. Empty when no port shows that.
QString MethodPickingDrop(const ProbeFinding findings[], int attempts)
{
    QStringList told;
    for (int invite = 0; invite < 2; ++invite) {
        const int registerProbe = invite + 2; // the REGISTER to the same port
        if (findings[invite].decided == findings[registerProbe].decided)
            continue;
        const int lost = findings[invite].decided ? registerProbe : invite;
        const int passed = findings[invite].decided ? invite : registerProbe;
        told << QStringLiteral("%1 got no answer in %2 attempt(s) while %3 was answered")
                    .arg(QLatin1String(probeWords[lost]))
                    .arg(attempts)
                    .arg(QLatin1String(probeWords[passed]));
    }
    if (told.isEmpty())
        return QString();
    return told.join(QStringLiteral("; ")) +
           QStringLiteral(": a device on the path tells SIP methods apart and drops by method (a SIP ALG or a "
                          "SIP-aware firewall), even where it rewrites nothing");
}

} // namespace

namespace {

QString MismatchText(const VoipReadinessClient::Outcome& outcome)
{
    return QStringLiteral("%1 report(s) and %2 echo(es) from the server's ports without this test's nonce were "
                          "ignored (forged, or left from another test); the last from %3")
        .arg(outcome.mismatchedReports)
        .arg(outcome.mismatchedEchoes)
        .arg(outcome.lastMismatchFrom);
}

} // namespace

// Built by concatenation rather than with a fixed-size format buffer, so that no run id, however
// long once escaped, can cut the element short. The four verdicts and Result come first, as the
// test manager has always read them; what the test learned besides follows in further attributes.
std::string VoipReadinessClient::ResultText(const std::string& runId, Outcome& outcome)
{
    const std::string head = "<voipReadinessTestResult CurrentRunId='" + EscapeXml(runId) + "' ";
    ProbeFinding findings[ProbeCount];
    int decided = 0;
    bool anyReport = false;
    for (int i = 0; i < ProbeCount; ++i) {
        findings[i] = FindingOf(outcome.probes[i], outcome.answers[i]);
        decided += findings[i].decided ? 1 : 0;
        anyReport = anyReport || outcome.answers[i].reported;
    }
    const QString seenAs = SeenByServerAs(outcome);

    std::string extra;
    if (!outcome.probeSource.isEmpty())
        extra += Attribute("ProbeSource", outcome.probeSource);
    if (!seenAs.isEmpty())
        extra += Attribute("SeenByServerAs", seenAs);
    if (decided > 0)
        extra += Attribute("EchoServer", anyReport ? QStringLiteral("reports what reached it")
                                                   : QStringLiteral("plain echo only (older agent): each probe is "
                                                                    "compared with its echo, there and back"));
    QStringList undecided;
    for (int i = 0; i < ProbeCount; ++i) {
        if (!findings[i].changes.isEmpty())
            extra += Attribute((std::string("Changes_") + probeNames[i]).c_str(), findings[i].changes);
        if (!findings[i].decided)
            undecided << QLatin1String(probeWords[i]);
    }
    if (!undecided.isEmpty()) {
        QString reason = undecided.join(QStringLiteral(", ")) +
                         QStringLiteral(": neither an echo nor a report in %1 attempt(s)").arg(outcome.attempts);
        if (decided > 0)
            reason += QStringLiteral(" while the other probes were answered: a device on the path may drop these "
                                     "(a SIP ALG that refuses them, or a filter), or the echo server's port is "
                                     "taken; whether SIP is rewritten there cannot be told");
        else
            reason += QStringLiteral(": the echo servers cannot be reached, so whether SIP is rewritten cannot be told");
        extra += Attribute("Undecided", reason);
    }
    const QString methodPicking = MethodPickingDrop(findings, outcome.attempts);
    if (!methodPicking.isEmpty())
        extra += Attribute("SipAwareDevice", methodPicking);
    if (!outcome.unpaired.isEmpty())
        extra += Attribute("Unexpected", outcome.unpaired.join(QStringLiteral("; ")));
    if (outcome.mismatchedReports + outcome.mismatchedEchoes > 0)
        extra += Attribute("MismatchedNonce", MismatchText(outcome));

    if (decided == ProbeCount) {
        const auto verdict = [&](int probe) { return EscapeXml(Verdict(findings[probe].algIsPresent)); };
        return head + "SipAlgIsPresent_UdpInvite5060='" + verdict(0) + "' SipAlgIsPresent_UdpInvite5062='" +
               verdict(1) + "' SipAlgIsPresent_UdpRegister5060='" + verdict(2) +
               "' SipAlgIsPresent_UdpRegister5062='" + verdict(3) + "' Result='Test completed'" + extra + " />";
    }
    std::string ports;
    if (outcome.echoes.heardFrom5060)
        ports += "5060 ";
    if (outcome.echoes.heardFrom5062)
        ports += "5062 ";
    if (!ports.empty())
        ports = "from port(s) " + ports;
    return head + "Result='" +
           EscapeXml("No connection to server, " + std::to_string(decided) + "/4 packets received in response " +
                     ports) +
           "'" + extra + " />";
}

namespace {

bool Answered(const VoipReadinessClient::ProbeAnswer& answer)
{
    return answer.echoed || answer.reported;
}

// An answer from the server's port that does not carry this test's nonce: forged by whoever can
// send from there, or left from another test. Counted and told, never used.
void CountMismatch(bool report, const QHostAddress& source, int port, int length,
                   VoipReadinessClient::Outcome* outcome)
{
    (report ? outcome->mismatchedReports : outcome->mismatchedEchoes) += 1;
    outcome->lastMismatchFrom = QStringLiteral("%1:%2").arg(source.toString()).arg(port);
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelWarning,
                  QStringLiteral("ignoring a %1 of %2B from %3:%4 without this test's nonce")
                      .arg(report ? QStringLiteral("report") : QStringLiteral("echo"))
                      .arg(length)
                      .arg(source.toString())
                      .arg(port));
}

// Reads what comes until every probe has its report, the attempt's time is up, or every probe
// has an answer and ReportGraceMs have passed without the missing reports (an echo server of an
// older version echoes instead). Only datagrams from the server's address and one of its two
// echo ports count, and of those only the ones that carry this test's nonce: a stray or forged
// datagram must not complete a test. Each is paired with its probe by its method and the port it
// came from, never by its order or by being equal to some probe.
bool CollectEchoes(const TestSocket& socket, const QHostAddress& serverIp, int attemptTimeoutMs,
                   const std::atomic<bool>* stop, VoipReadinessClient::Outcome* outcome)
{
    const QHostAddress server = PlainAddress(serverIp);
    char buffer[VoipReadinessClient::MaxEchoBytes];
    QElapsedTimer timer;
    timer.start();
    qint64 allAnsweredAtMs = -1;
    for (;;) {
        if (stop && stop->load())
            return false;
        const qint64 left = attemptTimeoutMs - timer.elapsed();
        socket.Wait(static_cast<int>(std::max<qint64>(0, std::min<qint64>(left + 1, PollMs))));
        DatagramSource from;
        ssize_t length;
        while ((length = socket.Receive(buffer, sizeof buffer, &from)) >= 0) {
            const QHostAddress source = HostAddressOf(from);
            const bool fromEchoPort = from.port == Port5060 || from.port == Port5062;
            if (source != server || !fromEchoPort) {
                TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                              QStringLiteral("ignoring %1B from %2:%3: not the server's echo port")
                                  .arg(length)
                                  .arg(source.toString())
                                  .arg(from.port));
                continue;
            }
            VoipReadinessClient::Echoes& echoes = outcome->echoes;
            const auto heard = [&echoes, &from] {
                echoes.heardFrom5060 = echoes.heardFrom5060 || from.port == Port5060;
                echoes.heardFrom5062 = echoes.heardFrom5062 || from.port == Port5062;
            };
            const QByteArray datagram(buffer, static_cast<int>(length));
            QByteArray reached;
            QString seenAs;
            int reportPort = 0;
            if (const int version = VoipReadinessClient::DecodeReport(datagram, &reached, &seenAs, &reportPort)) {
                const int probe = VoipReadinessClient::PairedProbe(reached, from.port);
                if (!VoipReadinessClient::CarriesNonce(reached, outcome->nonce)) {
                    CountMismatch(true, source, from.port, static_cast<int>(length), outcome);
                    continue;
                }
                heard();
                TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                              QStringLiteral("received %1B report from %2:%3: %4B reached it from %5")
                                  .arg(length)
                                  .arg(source.toString())
                                  .arg(from.port)
                                  .arg(reached.size())
                                  .arg(seenAs));
                if (probe >= 0 && !outcome->answers[probe].reported) {
                    outcome->answers[probe].reported = true;
                    outcome->answers[probe].reportVersion = version;
                    outcome->answers[probe].reached = reached;
                    outcome->answers[probe].seenAs = seenAs;
                    if (version >= 2)
                        echoes.datagrams.append(datagram);
                }
                continue;
            }
            const int probe = VoipReadinessClient::PairedProbe(datagram, from.port);
            if (probe >= 0 && !VoipReadinessClient::CarriesNonce(datagram, outcome->nonce)) {
                CountMismatch(false, source, from.port, static_cast<int>(length), outcome);
                continue;
            }
            heard();
            TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                          QStringLiteral("received %1B from server (%2:%3)")
                              .arg(length)
                              .arg(source.toString())
                              .arg(from.port));
            if (probe < 0) {
                // A SIP response, say: a device on the path answered instead of passing the probe on.
                const QString first = QString::fromLatin1(datagram.left(datagram.indexOf('\r')).left(80));
                const QString note = QStringLiteral("from port %1: \"%2\"").arg(from.port).arg(first);
                if (outcome->unpaired.size() < 8 && !outcome->unpaired.contains(note))
                    outcome->unpaired << note;
                TRACE_MESSAGE(ModuleVOIPC, TraceLevelWarning,
                              QStringLiteral("a datagram from the server's port answers no probe: %1").arg(note));
            } else if (!outcome->answers[probe].echoed) {
                outcome->answers[probe].echoed = true;
                outcome->answers[probe].echo = datagram;
                if (!outcome->answers[probe].reported)
                    echoes.datagrams.append(datagram);
            }
        }
        bool allReported = true;
        bool allAnswered = true;
        for (const auto& answer : outcome->answers) {
            allReported = allReported && answer.reported;
            allAnswered = allAnswered && Answered(answer);
        }
        if (allReported)
            return true;
        if (allAnswered && allAnsweredAtMs < 0)
            allAnsweredAtMs = timer.elapsed();
        if (allAnswered && timer.elapsed() - allAnsweredAtMs >= VoipReadinessClient::ReportGraceMs)
            return true; // an echo server of an older version
        if (timer.elapsed() > attemptTimeoutMs)
            return true;
    }
}

bool Finished(const VoipReadinessClient::Outcome& outcome)
{
    for (const auto& answer : outcome.answers) {
        if (!Answered(answer))
            return false;
    }
    return true;
}

// The two INVITEs offer different media ports: an ALG expects the media of each, and two
// expectations of the same address and port clash, so that it drops the second INVITE.
constexpr int MediaPorts[VoipReadinessClient::ProbeCount] = {16482, 16484, 0, 0};

bool ProbeServer(const TestSocket& socket, const QHostAddress& serverIp, const QHostAddress& localIp,
                 int attemptTimeoutMs, const std::atomic<bool>* stop, VoipReadinessClient::Outcome* outcome)
{
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                  QStringLiteral("starting: localIp=%1, serverIp=%2").arg(localIp.toString(), serverIp.toString()));
    // The probes carry this host's own address toward the server and the port they leave from,
    // as a phone's would: an ALG acts only on what names the host behind it, and it sends the
    // answers to the port named in Via.
    QHostAddress own = OwnAddressToward(serverIp);
    if (own.isNull())
        own = localIp;
    const int ownPort = socket.Port();
    outcome->nonce = VoipReadinessClient::NewNonce();
    outcome->probeSource = own.protocol() == QAbstractSocket::IPv6Protocol
                               ? QStringLiteral("[%1]:%2").arg(own.toString()).arg(ownPort)
                               : QStringLiteral("%1:%2").arg(own.toString()).arg(ownPort);
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                  QStringLiteral("probes name %1 as their source (the test manager sees this agent as %2)")
                      .arg(outcome->probeSource, localIp.toString()));
    for (int i = 0; i < VoipReadinessClient::ProbeCount; ++i)
        outcome->probes[i] = VoipReadinessClient::BuildProbe(own, ownPort, serverIp, probeKinds[i].port,
                                                             probeKinds[i].invite, MediaPorts[i], outcome->nonce);

    // Answers of every attempt count: each attempt sends the same probes, and an answer is paired
    // with its probe, so a late echo completes a later attempt.
    for (int attempt = 0; attempt < VoipReadinessClient::AttemptCount && !Finished(*outcome); ++attempt) {
        outcome->attempts = attempt + 1;
        for (int i = 0; i < VoipReadinessClient::ProbeCount; ++i)
            socket.Send(outcome->probes[i], serverIp, probeKinds[i].port);
        if (!CollectEchoes(socket, serverIp, attemptTimeoutMs, stop, outcome))
            return false;
    }
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                  QStringLiteral("received %1 packets from server").arg(outcome->echoes.datagrams.size()));
    ProbeFinding findingsOfProbes[VoipReadinessClient::ProbeCount];
    for (int i = 0; i < VoipReadinessClient::ProbeCount; ++i)
        findingsOfProbes[i] = FindingOf(outcome->probes[i], outcome->answers[i]);
    const QString methodPicking = MethodPickingDrop(findingsOfProbes, outcome->attempts);
    if (!methodPicking.isEmpty())
        TRACE_MESSAGE(ModuleVOIPC, TraceLevelWarning, QStringLiteral("SIP-aware device: %1").arg(methodPicking));
    if (outcome->mismatchedReports + outcome->mismatchedEchoes > 0)
        TRACE_MESSAGE(ModuleVOIPC, TraceLevelWarning, MismatchText(*outcome));
    const std::string findings = VoipReadinessClient::ResultText(std::string(), *outcome);
    TRACE_MESSAGE(ModuleVOIPC, TraceLevelNotable,
                  QStringLiteral("findings: %1").arg(QString::fromLocal8Bit(findings.c_str())));
    return true;
}

} // namespace
