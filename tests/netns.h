#pragma once

// Network namespaces for tests that need the fixed SIP ports 5060 and 5062, which a SIP service
// of the host may hold. A namespace of the test's own has nothing bound and only a loopback
// interface; making one needs root (CAP_SYS_ADMIN), so callers fall back to the host's namespace
// without it.

#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestNetns {

inline bool BringLoopbackUp()
{
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(descriptor, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(descriptor, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(descriptor);
    return up;
}

// Moves the calling thread into a new network namespace whose loopback is up. Called first thing
// in main, it moves the test: the threads it starts later, the sockets they open and the child
// processes it starts all live there.
inline bool EnterNewNetworkNamespace()
{
    return ::unshare(CLONE_NEWNET) == 0 && BringLoopbackUp();
}

// A network namespace held by a descriptor. The calling thread steps in to open sockets or start
// processes there and steps back; a socket stays in the namespace it was opened in.
class NetworkNamespace
{
public:
    NetworkNamespace() = default;
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    ~NetworkNamespace()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    // The namespace the calling thread is in now.
    bool OpenCurrent()
    {
        descriptor = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        return descriptor >= 0;
    }

    // A namespace made by "ip netns add name".
    bool OpenNamed(const QString& name)
    {
        descriptor = ::open(qPrintable(QStringLiteral("/run/netns/") + name), O_RDONLY | O_CLOEXEC);
        return descriptor >= 0;
    }

    // A new namespace with its loopback up; the calling thread stays where it was.
    bool Create(QString* error)
    {
        NetworkNamespace original;
        if (!original.OpenCurrent()) {
            *error = QStringLiteral("cannot open the current network namespace: %1").arg(strerror(errno));
            return false;
        }
        if (!EnterNewNetworkNamespace()) {
            *error = QStringLiteral("cannot make a network namespace: %1").arg(strerror(errno));
            original.Enter();
            return false;
        }
        const bool opened = OpenCurrent();
        original.Enter();
        if (!opened)
            *error = QStringLiteral("cannot open the new network namespace");
        return opened;
    }

    bool Enter() const { return descriptor >= 0 && ::setns(descriptor, CLONE_NEWNET) == 0; }

private:
    int descriptor = -1;
};

// Runs its body with the calling thread in another namespace and steps back at the end of scope.
class InNamespace
{
public:
    InNamespace(const NetworkNamespace& target, const NetworkNamespace& home) : home(home)
    {
        entered = target.Enter();
    }
    ~InNamespace() { home.Enter(); }
    bool Entered() const { return entered; }

private:
    const NetworkNamespace& home;
    bool entered = false;
};

} // namespace TestNetns
