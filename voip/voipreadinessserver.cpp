#include "voip/voipreadinessserver.h"

#include "core/exception.h"
#include "core/logging.h"
#include "manager/managerconnection.h"
#include "receiver/datagramreader.h"

#include <QApplication>
#include <QMessageBox>
#include <QUdpSocket>
#include <QXmlStreamReader>
#include <sys/socket.h>

namespace {

const char* const signalName = "voipReadinessServerTestConfig";

int FamilyOfSocket(int descriptor)
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return AF_UNSPEC;
    return bound.ss_family;
}

} // namespace

UdpEchoServer::UdpEchoServer(int port) : socket(new QUdpSocket), port(port)
{
    setObjectName(QStringLiteral("UDP echo %1").arg(port));
    if (port < 0 || port > 65535 || !socket->bind(QHostAddress::Any, static_cast<quint16>(port))) {
        TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable,
                      QStringLiteral("can't bind socket for UDP echo server at port %1").arg(port));
        throw Exception("Failed to open local UDP port");
    }
    socketDescriptor = static_cast<int>(socket->socketDescriptor());
    socketFamily = FamilyOfSocket(socketDescriptor);
}

UdpEchoServer::~UdpEchoServer()
{
    TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable, QStringLiteral("destroying UDP echo server at port %1").arg(port));
    abortRequested.store(true, std::memory_order_release);
    while (isRunning() && !stopped.load(std::memory_order_acquire))
        QThread::msleep(10);
    wait(); // run() has returned and the thread has ended
    socket->abort();
}

// Waits in poll rather than sleeping, so an echo leaves as soon as its datagram arrives; the stop
// request is still seen within PollTimeoutMs. The socket is this thread's alone once it runs.
void UdpEchoServer::run()
{
    DatagramReader reader(socketDescriptor);
    ReceivedDatagram datagram;
    sockaddr_storage destination{};
    while (!abortRequested.load(std::memory_order_acquire)) {
        if (!reader.WaitReadable(PollTimeoutMs))
            continue;
        while (!abortRequested.load(std::memory_order_acquire)) {
            const DatagramReader::ReadResult result = reader.ReadPending(&datagram);
            if (result != DatagramReader::ReadResult::Datagram)
                break; // nothing pending any more, or a failed read that is passed over
            const QHostAddress sourceAddress = HostAddressOf(datagram.source);
            TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable,
                          QStringLiteral("echoing %1 bytes from port %2 to %3:%4")
                              .arg(datagram.length)
                              .arg(port)
                              .arg(sourceAddress.toString())
                              .arg(datagram.source.port));
            const socklen_t length = SocketAddressForFamily(datagram.source, socketFamily, &destination);
            // A refused echo is not reported: it shows at the client as a missing echo.
            ::sendto(socketDescriptor, datagram.data, static_cast<size_t>(datagram.length), 0,
                     reinterpret_cast<const sockaddr*>(&destination), length);
        }
    }
    stopped.store(true, std::memory_order_release);
}

VoipReadinessServer::VoipReadinessServer()
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    if (managerConnection)
        managerConnection->RegisterSignalHandler(QLatin1String(signalName), this);
}

VoipReadinessServer::~VoipReadinessServer()
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    if (managerConnection)
        managerConnection->UnregisterSignalHandler(QLatin1String(signalName), this);
    DestroyUdpEchoServers();
    delete bindFailureBox;
}

void VoipReadinessServer::HandleSignal(QXmlStreamReader* reader, bool* handled)
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    NRI_ASSERT(reader->name() == "voipReadinessServerTestConfig");
    // Only attributes are read: *handled stays false and the dispatch moves the reader on.
    Q_UNUSED(handled);
    if (reader->attributes().value(QLatin1String("Enabled")) == QLatin1String("true"))
        CreateUdpEchoServers();
    else
        DestroyUdpEchoServers();
}

namespace {

UdpEchoServer* StartEchoServer(int port)
{
    std::unique_ptr<UdpEchoServer> server(new UdpEchoServer(port));
    TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable,
                  QStringLiteral("creating UDP echo server at port %1 - successfully bound socket").arg(port));
    server->start(QThread::InheritPriority);
    return server.release();
}

} // namespace

void VoipReadinessServer::CreateUdpEchoServers()
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    try {
        if (!udpEchoServer5060)
            udpEchoServer5060 = StartEchoServer(InvitePort);
        if (!udpEchoServer5062)
            udpEchoServer5062 = StartEchoServer(RegisterPort);
    } catch (const std::exception& e) {
        ReportBindFailure(e);
    }
}

void VoipReadinessServer::DestroyUdpEchoServers()
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    delete udpEchoServer5060;
    udpEchoServer5060 = nullptr;
    delete udpEchoServer5062;
    udpEchoServer5062 = nullptr;
}

const UdpEchoServer* VoipReadinessServer::EchoServer(int port) const
{
    if (port == InvitePort)
        return udpEchoServer5060;
    if (port == RegisterPort)
        return udpEchoServer5062;
    return nullptr;
}

// The request comes from the test manager, often to an agent that runs unattended: a modal box
// would hold the GUI thread, and with it the manager connection, until somebody closes it. The
// error is left as a record and shown in a box that does not wait; a repeated failure reuses the
// box that is still open.
void VoipReadinessServer::ReportBindFailure(const std::exception& e)
{
    const QString text = QString::fromLatin1(e.what());
    TRACE_MESSAGE(ModuleVOIPS, TraceLevelError, text);
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return; // no widgets without a GUI application
    if (!bindFailureBox) {
        bindFailureBox = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok);
        bindFailureBox->setAttribute(Qt::WA_DeleteOnClose);
        bindFailureBox->setWindowModality(Qt::NonModal);
    }
    bindFailureBox->setText(text);
    bindFailureBox->show();
    bindFailureBox->raise();
}
