#include "testmanager/httpfront.h"

#include "testmanager/fleetservice.h"
#include "testmanager/service.h"

#include <cerrno>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds one read or write may wait for the socket when no deadline is nearer.
constexpr int SocketWaitMs = 5000;
// Slice of the wait for a kept-alive connection's next request, so that a stop is noticed soon.
constexpr int IdlePollSliceMs = 100;
// After a refused body the reply goes out and the rest of the body is read and thrown away for
// up to this long, so that the peer sees the reply rather than a reset of the connection.
constexpr int LingerMs = 1000;
constexpr size_t ReadBufferBytes = 4096;

// A connection's socket as the HTTP layer reads and writes it, with the deadline of the request
// in progress: a read that would have to wait past it fails, and the miss is remembered.
class ConnectionStream : public httplib::Stream
{
public:
    enum class Phase { Idle, Header, Body };

    explicit ConnectionStream(socket_t fd) : fd(fd), buffer(ReadBufferBytes) {}

    void BeginRequest(Clock::time_point start)
    {
        phase = Phase::Header;
        deadline = start + std::chrono::milliseconds(HeaderDeadlineMs);
        answered = false;
        bytesRead = 0;
    }
    void BeginBody()
    {
        phase = Phase::Body;
        deadline = Clock::now() + std::chrono::milliseconds(BodyDeadlineMs);
    }
    void EndRequest() { phase = Phase::Idle; }

    // The part of the request that did not arrive in time; null when none missed its deadline.
    const char* MissedPart() const { return missed; }
    void CloseAfterReply() { closeAfterReply = true; }
    bool ClosesAfterReply() const { return closeAfterReply; }
    void MarkAnswered() { answered = true; }
    bool Answered() const { return answered; }
    // Bytes of the current request read so far.
    size_t BytesRead() const { return bytesRead; }

    // Waits up to timeoutMs for the next request of a kept-alive connection, in slices so that
    // a stop of the server (its socket invalid) ends the wait; true when bytes are there.
    bool WaitForNextRequest(int timeoutMs, const std::atomic<socket_t>& serverSocket)
    {
        if (begin < end)
            return true;
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (serverSocket != INVALID_SOCKET) {
            const int leftMs = MillisecondsUntil(until);
            if (leftMs <= 0)
                return false;
            const int ready = Wait(POLLIN, std::min(leftMs, IdlePollSliceMs));
            if (ready != 0)
                return ready > 0;
        }
        return false;
    }

    // Reads and drops what the peer still sends, up to LingerMs, once this side has shut down
    // its sending half.
    void Linger()
    {
        ::shutdown(fd, SHUT_WR);
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(LingerMs);
        for (;;) {
            const int leftMs = MillisecondsUntil(until);
            if (leftMs <= 0 || Wait(POLLIN, leftMs) <= 0)
                return;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return;
        }
    }

    bool is_readable() const override { return begin < end || Wait(POLLIN, ReadWaitMs()) > 0; }

    bool is_writable() const override { return Wait(POLLOUT, SocketWaitMs) > 0; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (begin == end) {
            for (;;) {
                const int waitMs = ReadWaitMs();
                const int ready = Wait(POLLIN, waitMs);
                if (ready > 0)
                    break;
                if (ready < 0)
                    return -1;
                if (phase != Phase::Idle && Clock::now() >= deadline) {
                    missed = phase == Phase::Header ? "header" : "body";
                    return -1;
                }
                if (waitMs == SocketWaitMs)
                    return -1; // the peer went quiet before the deadline was near
            }
            ssize_t n;
            do {
                n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            begin = 0;
            end = static_cast<size_t>(n);
        }
        const size_t taken = std::min(size, end - begin);
        std::copy(buffer.data() + begin, buffer.data() + begin + taken, ptr);
        begin += taken;
        bytesRead += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        for (;;) {
            if (Wait(POLLOUT, SocketWaitMs) <= 0)
                return -1;
            const ssize_t n = ::send(fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 || (errno != EINTR && errno != EAGAIN))
                return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            AddressOf(address, length, &ip, &port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            AddressOf(address, length, &ip, &port);
    }

    socket_t socket() const override { return fd; }

private:
    // Rounded up, so that a wait of that long does not end just before the time.
    static int MillisecondsUntil(Clock::time_point until)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        return static_cast<int>(std::max<decltype(left)>(left, 0));
    }

    // How long a read may wait: the socket wait, cut short by the request's deadline. A read
    // whose bytes are already there is served even past the deadline (wait 0).
    int ReadWaitMs() const
    {
        return phase == Phase::Idle ? SocketWaitMs : std::min(SocketWaitMs, MillisecondsUntil(deadline));
    }

    // poll() for one event: > 0 ready, 0 timed out, < 0 failed.
    int Wait(short events, int timeoutMs) const
    {
        pollfd entry{fd, events, 0};
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int ready = ::poll(&entry, 1, timeoutMs);
            if (ready >= 0 || errno != EINTR)
                return ready;
            timeoutMs = MillisecondsUntil(until);
        }
    }

    static void AddressOf(const sockaddr_storage& address, socklen_t length, std::string* ip, int* port)
    {
        char host[NI_MAXHOST];
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) == 0)
            *ip = host;
        if (address.ss_family == AF_INET)
            *port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        else if (address.ss_family == AF_INET6)
            *port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }

    const socket_t fd;
    std::vector<char> buffer;
    size_t begin = 0;
    size_t end = 0;
    Phase phase = Phase::Idle;
    Clock::time_point deadline;
    const char* missed = nullptr;
    bool closeAfterReply = false;
    bool answered = false;
    size_t bytesRead = 0;
};

// The connection that this thread serves; the handlers reach its deadline through it.
thread_local ConnectionStream* currentConnection = nullptr;
// When the connection that this thread is about to serve was accepted.
thread_local Clock::time_point acceptedAt;

// The HTTP layer's thread pool, noting when each connection was accepted: the first request's
// header deadline counts from then, so that time spent waiting for a free thread is not a
// second allowance for a slow peer.
class StampingQueue : public httplib::TaskQueue
{
public:
    explicit StampingQueue(size_t threads) : pool(threads) {}

    void enqueue(std::function<void()> fn) override
    {
        pool.enqueue([fn = std::move(fn), queuedAt = Clock::now()] {
            acceptedAt = queuedAt;
            fn();
        });
    }
    void shutdown() override { pool.shutdown(); }

private:
    httplib::ThreadPool pool;
};

RequestContext ContextOf(const httplib::Request& request)
{
    RequestContext context;
    context.endpoint = request.path;
    std::string ip = request.remote_addr;
    int port = request.remote_port;
    // The HTTP layer notes the peer only once the header is in.
    if (ip.empty() && currentConnection)
        currentConnection->get_remote_ip_and_port(ip, port);
    context.remote = ip + ":" + std::to_string(port);
    return context;
}

void Send(const HttpReply& reply, httplib::Response* response)
{
    response->status = reply.status;
    response->set_content(reply.body, reply.contentType.c_str());
}

bool IsAgentEndpoint(const std::string& path)
{
    return path == "/AgentManager.ashx" || path == "/UxTracker.ashx" || path == "/FeedbackHandler.ashx";
}

bool IsPage(const std::string& path)
{
    return path == "/" || path == "/SignUp234.aspx" || path == "/ForgotPassword.aspx";
}

// Methods whose body the HTTP layer reads before routing.
bool CarriesBody(const std::string& method)
{
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

void RefuseAndClose(int status, httplib::Response* response)
{
    response->status = status;
    if (currentConnection)
        currentConnection->CloseAfterReply();
}

// Reads the body through the content reader, which sees it after any transfer coding (chunks)
// and content coding (gzip) is undone, and stops it at MaxRequestBodyBytes. False when the
// body is refused; the response then holds the status and no text, which the error handler
// fills in and records.
bool ReadBody(const httplib::ContentReader& reader, std::string* body, httplib::Response* response)
{
    bool tooLarge = false;
    const bool read = reader([&](const char* data, size_t length) {
        if (body->size() + length > MaxRequestBodyBytes) {
            tooLarge = true;
            return false;
        }
        body->append(data, length);
        return true;
    });
    if (read)
        return true;
    // The HTTP layer itself answers 413 to a Content-Length over the limit.
    RefuseAndClose(tooLarge || response->status == 413 ? 413 : 400, response);
    response->body.clear();
    return false;
}

} // namespace

void TestManagerServer::SetUpConnections(HttpErrorHandler handler, const char* errorContentType)
{
    httpError = std::move(handler);
    new_task_queue = [] { return new StampingQueue(ServerThreads); };
    set_keep_alive_timeout(KeepAliveTimeoutS);
    set_keep_alive_max_count(KeepAliveMaxRequests);
    set_payload_max_length(MaxRequestBodyBytes);

    // Called for every status of 400 and above. The service's own refusals already carry their
    // text and their record; an empty body means that the HTTP layer (or the reading of the
    // body) refused the request.
    const HandlerWithResponse errorHandler = [this, errorContentType](const httplib::Request& request,
                                                                      httplib::Response& response) {
        if (!response.body.empty())
            return HandlerResponse::Unhandled;
        std::string detail;
        if (ConnectionStream* connection = currentConnection) {
            connection->MarkAnswered();
            if (connection->MissedPart()) {
                response.status = 408;
                detail = connection->MissedPart();
            }
            // After a request that the HTTP layer could not take, where the next one would
            // begin is not known (RFC 9112 section 9.6 allows closing at any time).
            connection->CloseAfterReply();
        }
        response.set_content(httpError(ContextOf(request), request.method, response.status, detail), errorContentType);
        return HandlerResponse::Handled;
    };
    set_error_handler(errorHandler);
    // Nothing in the service is meant to throw; should it, the request still gets an answer
    // and a record, and the server goes on.
    set_exception_handler([this, errorContentType](const httplib::Request& request, httplib::Response& response,
                                                   std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        if (currentConnection)
            currentConnection->MarkAnswered();
        response.status = 500;
        response.set_content(httpError(ContextOf(request), request.method, 500, what), errorContentType);
    });
}

TestManagerServer::TestManagerServer(TestManagerService* service)
{
    SetUpConnections(
        [service](const RequestContext& context, const std::string& method, int status, const std::string& detail) {
            return service->HttpError(context, method, status, detail);
        },
        "text/plain");

    // Runs once the header is in, before any byte of the body is read: the body's deadline
    // starts, and requests whose body nobody here would read are answered at once, and their
    // connection closed, rather than read to their end.
    set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (currentConnection)
            currentConnection->BeginBody();
        if (!CarriesBody(request.method))
            return HandlerResponse::Unhandled;
        if (request.method == "POST" && IsAgentEndpoint(request.path)) {
            if (!request.is_multipart_form_data())
                return HandlerResponse::Unhandled;
            RefuseAndClose(415, &response);
            return HandlerResponse::Handled;
        }
        RefuseAndClose(IsAgentEndpoint(request.path) || IsPage(request.path) ? 405 : 404, &response);
        return HandlerResponse::Handled;
    });

    const auto post = [this, service](const char* path,
                                      HttpReply (TestManagerService::*handle)(const RequestContext&, const std::string&)) {
        Post(path, [service, handle](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
            std::string body;
            if (ReadBody(reader, &body, &response))
                Send((service->*handle)(ContextOf(request), body), &response);
        });
    };
    post("/AgentManager.ashx", &TestManagerService::AgentManager);
    post("/UxTracker.ashx", &TestManagerService::UxTracker);
    post("/FeedbackHandler.ashx", &TestManagerService::Feedback);
    const auto page = [service](const httplib::Request& request, httplib::Response& response) {
        Send(service->Page(ContextOf(request)), &response);
    };
    Get("/", page);
    Get("/SignUp234.aspx", page);
    Get("/ForgotPassword.aspx", page);
}

namespace {

void SendApi(const ApiReply& reply, httplib::Response* response)
{
    response->status = reply.status;
    if (reply.status == 204)
        return;
    response->set_content(reply.body, reply.contentType.c_str());
}

// The address agents are to reach this manager at: the Host header the operator's client used,
// else this end of the connection.
std::string ManagerHost(const httplib::Request& request)
{
    std::string host = request.get_header_value("Host");
    if (!host.empty() && host.find(':') == std::string::npos && currentConnection) {
        std::string ip;
        int port = 0;
        currentConnection->get_local_ip_and_port(ip, port);
        host += ":" + std::to_string(port);
    }
    if (host.empty() && currentConnection) {
        std::string ip;
        int port = 0;
        currentConnection->get_local_ip_and_port(ip, port);
        host = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    }
    return host;
}

bool IsApi(const std::string& path)
{
    return path.rfind("/api/v1/", 0) == 0;
}

} // namespace

TestManagerServer::TestManagerServer(FleetService* fleet)
{
    SetUpConnections(
        [](const RequestContext& context, const std::string& method, int status, const std::string& detail) {
            std::string message;
            switch (status) {
            case 404: message = "no such path: " + method + " " + context.endpoint + " (the API is described at /api/v1/openapi.json)"; break;
            case 405: message = "method " + method + " is not allowed on " + context.endpoint; break;
            case 408: message = "request not received in time"; break;
            case 413: message = "body too large"; break;
            case 415: message = "multipart bodies are not accepted"; break;
            case 500: message = "internal error"; break;
            default: message = "request refused by the HTTP layer"; break;
            }
            if (!detail.empty())
                message += ": " + detail;
            return FleetService::Error(status, message).body;
        },
        "application/json");

    // Once the header is in: the body's deadline starts, and the operator's token is checked
    // before any byte of an API body is read.
    set_pre_routing_handler([fleet](const httplib::Request& request, httplib::Response& response) {
        if (currentConnection)
            currentConnection->BeginBody();
        if (IsApi(request.path) && request.path != "/api/v1/openapi.json" &&
            !fleet->Authorized(request.get_header_value("Authorization"))) {
            SendApi(FleetService::Error(401, "missing or wrong operator token: send \"Authorization: Bearer TOKEN\" "
                                             "with the token from the manager's API token file"),
                    &response);
            response.set_header("WWW-Authenticate", "Bearer");
            if (CarriesBody(request.method))
                RefuseAndClose(401, &response);
            return HandlerResponse::Handled;
        }
        if (request.method == "POST" && request.is_multipart_form_data()) {
            RefuseAndClose(415, &response);
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });

    Post("/AgentManager.ashx", [fleet](const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& reader) {
        std::string body;
        if (ReadBody(reader, &body, &response))
            Send(fleet->AgentManager(ContextOf(request), body), &response);
    });
    // Usage reports and feedback are taken and not kept.
    const auto drop = [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
        std::string body;
        if (ReadBody(reader, &body, &response))
            response.set_content(std::string(), "text/plain");
    };
    Post("/UxTracker.ashx", drop);
    Post("/FeedbackHandler.ashx", drop);

    // The API: each route reads its parameters and hands them to the service.
    const auto api = [fleet](const httplib::Request& request, httplib::Response& response,
                             const std::function<ApiReply()>& call) {
        SendApi(fleet->Guarded(request.method, request.path, call), &response);
    };
    const auto withBody = [api](const std::function<ApiReply(const httplib::Request&, const std::string&)>& handle) {
        return [api, handle](const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& reader) {
            std::string body;
            bool tooLarge = false;
            const bool read = reader([&](const char* data, size_t length) {
                if (body.size() + length > FleetService::MaxApiBodyBytes) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
            if (!read) {
                RefuseAndClose(tooLarge ? 413 : 400, &response);
                SendApi(FleetService::Error(tooLarge ? 413 : 400,
                                            tooLarge ? "body too large: at most " +
                                                           std::to_string(FleetService::MaxApiBodyBytes) + " bytes"
                                                     : std::string("the body could not be read")),
                        &response);
                return;
            }
            api(request, response, [&] { return handle(request, body); });
        };
    };
    Post("/api/v1/agents", withBody([fleet](const httplib::Request& request, const std::string& body) {
             return fleet->CreateAgent(body, ManagerHost(request));
         }));
    Get("/api/v1/agents", [api, fleet](const httplib::Request& request, httplib::Response& response) {
        api(request, response, [fleet] { return fleet->ListAgents(); });
    });
    Delete(R"(/api/v1/agents/([^/]+))", [api, fleet](const httplib::Request& request, httplib::Response& response) {
        api(request, response, [&] { return fleet->RevokeAgent(request.matches[1]); });
    });
    Post("/api/v1/tests", withBody([fleet](const httplib::Request&, const std::string& body) {
             return fleet->CreateTest(body);
         }));
    Get("/api/v1/tests", [api, fleet](const httplib::Request& request, httplib::Response& response) {
        api(request, response, [fleet] { return fleet->ListTests(); });
    });
    Delete(R"(/api/v1/tests/([^/]+))", [api, fleet](const httplib::Request& request, httplib::Response& response) {
        api(request, response, [&] { return fleet->DeleteTest(request.matches[1]); });
    });
    Get("/api/v1/intervals", [api, fleet](const httplib::Request& request, httplib::Response& response) {
        api(request, response, [&] { return fleet->Intervals(request.params); });
    });
    Get("/api/v1/matrix", [api, fleet](const httplib::Request& request, httplib::Response& response) {
        api(request, response, [&] { return fleet->Matrix(request.params); });
    });
    Get("/api/v1/voip", [api, fleet](const httplib::Request& request, httplib::Response& response) {
        api(request, response, [&] { return fleet->Voip(request.params); });
    });
    Get("/api/v1/openapi.json", [](const httplib::Request&, httplib::Response& response) {
        SendApi(FleetService::OpenApi(), &response);
    });
}

// One connection, request after request while the peer keeps it alive: the HTTP layer's own
// loop gives a request as long as the peer keeps sending something every few seconds, so that
// peers trickling their headers could hold every thread; this one gives each request a deadline.
bool TestManagerServer::process_and_close_socket(socket_t sock)
{
    // The reply's header and body leave in separate writes; without TCP_NODELAY the body waits
    // for the peer's delayed ACK (about 40 ms on Linux).
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    ConnectionStream stream(sock);
    currentConnection = &stream;
    Clock::time_point requestStart = acceptedAt == Clock::time_point() ? Clock::now() : acceptedAt;
    bool served = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (left != keep_alive_max_count_) {
            if (!stream.WaitForNextRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000), svr_sock_))
                break;
            requestStart = Clock::now();
        }
        stream.BeginRequest(requestStart);
        bool closedByPeer = false;
        served = process_request(stream, left == 1, closedByPeer, nullptr);
        stream.EndRequest();
        if (stream.MissedPart() && !stream.Answered() && stream.BytesRead() > 0) {
            // Not even the request line arrived in time: nothing to answer, but worth a record.
            // (A connection that sent nothing at all is only an idle one.)
            httpError(ContextOf(httplib::Request()), std::string(), 408, "request line");
        }
        if (!served || closedByPeer || stream.ClosesAfterReply() || stream.MissedPart())
            break;
    }
    if (stream.ClosesAfterReply() && !stream.MissedPart())
        stream.Linger();
    currentConnection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}
