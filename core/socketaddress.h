#pragma once

#include <QHostAddress>
#include <QString>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// A peer's socket address in plain form: an IPv4 peer that a dual-stack socket reports as an
// IPv4-mapped IPv6 address is held as sockaddr_in, so one peer has one form whichever family the
// socket saw. port (host order) is 0 while there is none.
struct DatagramSource
{
    sockaddr_storage address{}; // sockaddr_in or sockaddr_in6, port included
    uint16_t port = 0;
};

// The plain form of an address returned by recvmsg/recvfrom.
DatagramSource NormalisedSource(const sockaddr_storage& from);

// The plain form of a Qt address and a port (an IPv6 scope id names the interface).
DatagramSource SourceFromHostAddress(const QHostAddress& address, uint16_t port);

// The Qt form of a plain-form address: dotted IPv4 for IPv4 peers, IPv6 otherwise, with the
// scope id of a scoped IPv6 address (ScopeIdText), so that "fe80::1%eth0" and "fe80::1%eth1" stay
// two addresses. Allocates.
QHostAddress HostAddressOf(const DatagramSource& source);

// The text of an IPv6 scope id: the name of the interface with that index, or the index in
// decimal when there is no such interface.
QString ScopeIdText(uint32_t scopeId);

// A plain-form address made fit for sendto on a socket of the given family: on an AF_INET6
// (dual-stack) socket an IPv4 peer becomes IPv4-mapped. Where the families cannot meet the
// address is left as it is and the system refuses the send. Returns the address length.
socklen_t SocketAddressForFamily(const DatagramSource& source, int socketFamily, sockaddr_storage* out);

// The IPv4 number (first octet most significant) of a plain-form address; 0 for IPv6.
uint32_t Ipv4Number(const DatagramSource& source);
