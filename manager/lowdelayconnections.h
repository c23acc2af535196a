#pragma once

#include <QtGlobal>

// Qt's HTTP client writes a request's header and its body in two writes and leaves Nagle's
// algorithm on, so the body waits for the server to acknowledge the header. Servers delay that
// acknowledgement (40 ms on Linux, up to 200 ms on Windows), which holds the client's six
// connections per host to about 150 requests a second: fewer reports than a thousand streams
// make. The client gives no access to its sockets, but they are this process's own descriptors:
// this turns Nagle's algorithm off on every TCP connection of the process to the given port.
// Returns how many connections it changed. Any thread; a few system calls per open descriptor.
int SetLowDelayOnConnectionsToPort(quint16 peerPort);
