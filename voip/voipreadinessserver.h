#pragma once

#include "core/isignalhandler.h"

#include <QPointer>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

class QMessageBox;
class QUdpSocket;

// One UDP echo server: a socket bound on the constructing (GUI) thread to the any-address
// (IPv4 and IPv6) and a SIP port, and a thread that sends every datagram reaching it back to its
// source, byte for byte, from the address and port it was sent to. Whatever a router on the way
// rewrites in either direction therefore shows as a difference at the sender.
class UdpEchoServer : public QThread
{
    Q_OBJECT
public:
    // Longest wait for a datagram before the stop request is looked at again.
    static constexpr int PollTimeoutMs = 10;
    // Longest datagram echoed; a longer one is cut to this length.
    static constexpr int BufferBytes = 10000;

    // Binds the socket. Throws Exception "Failed to open local UDP port" when the port is taken.
    explicit UdpEchoServer(int port);
    // Stops the loop, waits for the thread to end and releases the socket. GUI thread.
    ~UdpEchoServer() override;

    int Port() const { return port; }

protected:
    void run() override;

private:
    // Room for one packet-information control message of either family.
    struct PacketInfoControl
    {
        alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    };
    bool EchoOneDatagram(std::vector<uint8_t>* buffer);
    static socklen_t ReplySourceAddress(msghdr* received, PacketInfoControl* out);

    std::atomic<bool> abortRequested{false};
    std::atomic<bool> stopped{false};
    std::unique_ptr<QUdpSocket> socket;
    int port;
    int socketDescriptor = -1;
    int socketFamily = 0; // AF_INET6 for the dual-stack any-address
};

// The server side of the VoIP readiness test: switches the echo servers of UDP 5060 and 5062 on
// and off at the test manager's request (voipReadinessServerTestConfig). GUI thread.
class VoipReadinessServer : public ISignalHandler
{
public:
    static constexpr int InvitePort = 5060;
    static constexpr int RegisterPort = 5062;

    VoipReadinessServer();
    ~VoipReadinessServer() override;

    // Enabled='true' (exactly) switches the echo servers on; any other value, or none, off.
    // Reads only attributes, so *handled stays false.
    void HandleSignal(QXmlStreamReader* reader, bool* handled) override;

    // Creates and starts the missing echo servers, 5060 first. A port that cannot be bound ends
    // the call (so 5062 is not tried when 5060 fails) and is reported without blocking.
    void CreateUdpEchoServers();
    // Stops and deletes both echo servers, 5060 first.
    void DestroyUdpEchoServers();

    const UdpEchoServer* EchoServer(int port) const;

private:
    void ReportBindFailure(const std::exception& e);

    UdpEchoServer* udpEchoServer5060 = nullptr;
    UdpEchoServer* udpEchoServer5062 = nullptr;
    QPointer<QMessageBox> bindFailureBox;
};
