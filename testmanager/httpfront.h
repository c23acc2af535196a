#pragma once

#include <httplib.h>

#include <ctime>
#include <functional>
#include <string>

class FleetService;
class TestManagerService;
struct RequestContext;

// Largest request body accepted, in bytes, however it is sent (with a length, chunked, or up to
// the close); larger ones get HTTP 413 (and an error record).
constexpr unsigned long MaxRequestBodyBytes = 4 * 1024 * 1024;
// Connections served at once: an agent keeps its connection open between requests, and each
// open connection has a thread until it closes or idles out.
constexpr size_t ServerThreads = 32;
// Seconds an idle kept-alive connection is held open, and requests served on one connection
// before it is closed (the HTTP layer's default of 5 makes busy agents reconnect all the time).
constexpr time_t KeepAliveTimeoutS = 5;
constexpr size_t KeepAliveMaxRequests = 1000;
// Milliseconds a request's header may take to arrive, counted from the connection's accept (the
// first request) or from its first byte (later requests on a kept-alive connection), and
// milliseconds its body may take after the header. A peer that sends slower loses its
// connection (an error record, HTTP 408 when a reply can still go out), so that a few slow or
// stalled peers cannot hold every thread.
constexpr int HeaderDeadlineMs = 5000;
constexpr int BodyDeadlineMs = 10000;

// The test manager's HTTP server: POST for the three agent endpoints, GET for the pages, and an
// error record for whatever the HTTP layer refuses itself. Each connection is served by its own
// loop (see process_and_close_socket) that gives every request a deadline for its header and its
// body. The service must outlive the server.
//
// Two ways to run: from a plan (TestManagerService), or as the fleet manager (FleetService),
// which adds the operator API under /api/v1/ (JSON, bearer token) and answers the agents from
// its database.
class TestManagerServer : public httplib::Server
{
public:
    explicit TestManagerServer(TestManagerService* service);
    explicit TestManagerServer(FleetService* fleet);

private:
    // Records a request that the HTTP layer refused (or that failed) and returns the body to
    // send with the status.
    using HttpErrorHandler = std::function<std::string(const RequestContext& context, const std::string& method,
                                                       int status, const std::string& detail)>;
    void SetUpConnections(HttpErrorHandler handler, const char* errorContentType);
    bool process_and_close_socket(socket_t sock) override;

    HttpErrorHandler httpError;
};
