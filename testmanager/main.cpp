// testmanager: a small stand-in for the test manager web server that agents log in to.
// See testmanager/README.md for the command line and the plan and log formats.

#include "core/common.h"
#include "core/logging.h"
#include "testmanager/fleetservice.h"
#include "testmanager/httpfront.h"
#include "testmanager/plan.h"
#include "testmanager/requestlog.h"
#include "testmanager/service.h"

#include <QJsonObject>
#include <QXmlStreamReader>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const UsageText =
    "Usage: testmanager [--db URL] [--listen ADDR:PORT] [fleet options]\n"
    "       testmanager --plan FILE [--listen ADDR:PORT] [--log FILE] [--print-intervals]\n"
    "\n"
    "The test manager for NorvastelleRavidadIrerod agents. It serves /AgentManager.ashx,\n"
    "/UxTracker.ashx and /FeedbackHandler.ashx.\n"
    "\n"
    "As the fleet manager (the default): agents are enrolled through the operator API under\n"
    "/api/v1/ (JSON, \"Authorization: Bearer TOKEN\"), log in with the token in their program's\n"
    "name, get the streams and ports of their tests at their pings, and their results are kept in\n"
    "the database. See testmanager/README.md.\n"
    "  --db URL                  sqlite:PATH (default sqlite:testmanager.sqlite) or a PostgreSQL\n"
    "                            connection string (postgresql://..., or host=... dbname=...)\n"
    "  --ping-period-s N         seconds between an agent's pings (default 10)\n"
    "  --api-token-file FILE     the operator's bearer token (default testmanager.token); a\n"
    "                            missing file is made with a new random token (mode 0600)\n"
    "  --retention-days N        days of intervals kept (default 14)\n"
    "  --db-connections N        database connections kept open (default 8); requests beyond\n"
    "                            them wait for one\n"
    "  --max-streams-per-agent N streams sent plus received per agent (default 200)\n"
    "  --max-mbps-per-agent X    Mbit/s sent plus received per agent (default 100)\n"
    "  --log FILE                append a JSON line per login, refusal and API call to FILE\n"
    "  --print-intervals         print one line per measurement interval stored (source, loss,\n"
    "                            jitter, MOS) on stdout\n"
    "\n"
    "From a plan (for tests and demos):\n"
    "  --plan FILE         the plan (JSON): accounts, and what each agent is sent and when\n"
    "  --log FILE          append the request log to FILE instead of writing it to stdout;\n"
    "                      SIGHUP reopens it (for log rotation)\n"
    "  --print-intervals   print one line per measurement interval that agents report\n"
    "                      (source, loss, jitter, MOS) on stdout; needs --log\n"
    "\n"
    "  --listen ADDR:PORT  where to serve (default 127.0.0.1:8080; [::1]:PORT for IPv6);\n"
    "                      port 0 picks a free port\n"
    "  --help              show this text and exit\n"
    "\n"
    "Once it serves, it prints \"listening on ADDR:PORT\" (the actual port) on stdout.\n"
    "SIGINT (Ctrl+C) or SIGTERM ends it. Exit status: 0 after a signal, 1 when it cannot start\n"
    "(plan, database, log file, address), 2 for a bad command line.\n";

constexpr int ExitCannotStart = 1;
// Database connections of the fleet mode by default: requests beyond them wait for a free one.
constexpr int DefaultDatabaseConnections = 8;
// Seconds between two runs of the retention.
constexpr int RetentionPeriodS = 3600;
constexpr int ExitBadCommandLine = 2;

// Milliseconds that requests in progress get to finish after SIGINT or SIGTERM.
constexpr int ShutdownGraceMs = 1000;

struct Options
{
    std::string planPath;
    std::string logPath;
    std::string host = "127.0.0.1";
    int port = 8080;
    bool printIntervals = false;
    // Fleet mode.
    std::string databaseUrl = "sqlite:testmanager.sqlite";
    std::string apiTokenFile = "testmanager.token";
    FleetSettings fleet;
    int databaseConnections = DefaultDatabaseConnections;
    bool fleetOptionGiven = false;
};

// A whole number from low to high, or a bad command line.
int64_t WholeNumber(const std::string& option, const std::string& text, int64_t low, int64_t high);

[[noreturn]] void Fail(int exitCode, const std::string& message)
{
    std::fprintf(stderr, "testmanager: %s\n", message.c_str());
    std::exit(exitCode);
}

// "ADDR:PORT" or "[IPv6]:PORT"; false when it is neither.
bool ParseListen(const std::string& text, std::string* host, int* port)
{
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        *host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        *host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host->find(':') != std::string::npos)
            return false; // a bare IPv6 address needs brackets
    }
    if (host->empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = std::stoi(portText);
    return *port <= 65535;
}

std::string AddressText(const std::string& host, int port)
{
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shownHost + ":" + std::to_string(port);
}

int64_t WholeNumber(const std::string& option, const std::string& text, int64_t low, int64_t high)
{
    size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < low || value > high)
        Fail(ExitBadCommandLine, option + " needs a whole number from " + std::to_string(low) + " to " +
                                     std::to_string(high) + ", not '" + text + "'");
    return value;
}

Options ParseCommandLine(int argc, char* argv[])
{
    Options options;
    bool hasPlan = false;
    static const char* const valued[] = {"--plan", "--listen", "--log", "--db", "--ping-period-s", "--api-token-file",
                                         "--retention-days", "--max-streams-per-agent", "--max-mbps-per-agent",
                                         "--db-connections"};
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
            hasValue = true;
        }
        if (argument == "--help" || argument == "-h") {
            std::fputs(UsageText, stdout);
            std::exit(0);
        }
        if (argument == "--print-intervals" && !hasValue) {
            options.printIntervals = true;
            continue;
        }
        if (std::find(std::begin(valued), std::end(valued), argument) == std::end(valued))
            Fail(ExitBadCommandLine, "unknown argument '" + argument + "' (see --help)");
        if (!hasValue) {
            if (i + 1 >= argc)
                Fail(ExitBadCommandLine, argument + " needs a value (see --help)");
            value = argv[++i];
        }
        if (argument == "--plan") {
            options.planPath = value;
            hasPlan = true;
        } else if (argument == "--log") {
            options.logPath = value;
        } else if (argument == "--listen") {
            if (!ParseListen(value, &options.host, &options.port))
                Fail(ExitBadCommandLine, "--listen needs ADDR:PORT with a port from 0 to 65535, not '" + value + "'");
        } else {
            options.fleetOptionGiven = true;
            if (argument == "--db") {
                if (value.empty())
                    Fail(ExitBadCommandLine, "--db needs sqlite:PATH or a PostgreSQL connection string");
                options.databaseUrl = value;
            } else if (argument == "--ping-period-s") {
                options.fleet.pingPeriodS = static_cast<int>(WholeNumber(argument, value, 1, 3600));
            } else if (argument == "--api-token-file") {
                options.apiTokenFile = value;
            } else if (argument == "--db-connections") {
                options.databaseConnections = static_cast<int>(WholeNumber(argument, value, 1, 64));
            } else if (argument == "--retention-days") {
                options.fleet.retentionDays = static_cast<int>(WholeNumber(argument, value, 1, 3650));
            } else if (argument == "--max-streams-per-agent") {
                options.fleet.budget.maxStreams = WholeNumber(argument, value, 1, 100000);
            } else if (argument == "--max-mbps-per-agent") {
                char* end = nullptr;
                const double mbps = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(mbps > 0) || mbps > 1e6)
                    Fail(ExitBadCommandLine, "--max-mbps-per-agent needs a number above 0, not '" + value + "'");
                options.fleet.budget.maxBitsPerSecond = mbps * 1e6;
            }
        }
    }
    if (hasPlan && options.planPath.empty())
        Fail(ExitBadCommandLine, "--plan needs a FILE (see --help)");
    if (hasPlan && options.fleetOptionGiven)
        Fail(ExitBadCommandLine, "--plan runs from a plan file; --db and the fleet options need the fleet mode (leave out --plan)");
    // The interval lines are for people, the request log for programs: one stdout for both
    // would serve neither. (The fleet mode writes no request log to stdout.)
    if (options.printIntervals && hasPlan && options.logPath.empty())
        Fail(ExitBadCommandLine, "--print-intervals needs --log FILE (see --help)");
    return options;
}

// The operator's token from the file; a missing file is made with a new token that only this
// user may read. Empty with *error set when neither works.
std::string ReadOrMakeApiToken(const std::string& path, bool* made, std::string* error)
{
    *made = false;
    std::ifstream in(path);
    if (in) {
        std::string token;
        std::getline(in, token);
        while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
            token.pop_back();
        if (token.empty())
            *error = "the file is empty";
        return token;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        *error = std::strerror(errno);
        return std::string();
    }
    const std::string token = FleetService::NewToken();
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) {
        *error = "cannot write it";
        return std::string();
    }
    *made = true;
    return token;
}

// Why the address cannot be bound, found by trying it the way the server does; the HTTP layer
// itself only reports that it failed.
std::string BindError(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* addresses = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (lookup != 0)
        return gai_strerror(lookup);
    std::string error = "unknown error";
    for (addrinfo* address = addresses; address; address = address->ai_next) {
        const int fd = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, address->ai_addr, address->ai_addrlen) != 0 || listen(fd, 1) != 0)
            error = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(addresses);
    return error;
}

} // namespace

int main(int argc, char* argv[])
{
    // The sealing functions leave trace records; the rings must exist before the first one.
    InitializeCommonModule();
    InitializeLoggingModule();

    Options options = ParseCommandLine(argc, argv);

    const bool fleetMode = options.planPath.empty();
    Plan plan;
    if (!fleetMode) {
        try {
            plan = ReadPlanFile(QString::fromLocal8Bit(options.planPath.c_str()));
        } catch (const PlanError& e) {
            Fail(ExitCannotStart, "bad plan " + options.planPath + ": " + e.what());
        }
    }

    RequestLog log;
    if (!options.logPath.empty()) {
        QString error;
        if (!log.Open(QString::fromLocal8Bit(options.logPath.c_str()), &error))
            Fail(ExitCannotStart, "cannot open log file " + options.logPath + ": " + error.toStdString());
    }

    // A peer that closes its connection early must not kill the server with SIGPIPE. SIGINT,
    // SIGTERM and SIGHUP are taken by one thread with sigwait; blocking them here, before any
    // other thread exists, keeps them away from the HTTP layer's threads.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);  // reopens the log file
    sigaddset(&stopSignals, SIGUSR1); // sent by main itself when the server ends on its own
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Qt builds its text codec registry on first use, under a lock of its own; building it
    // here, before the server's threads exist, leaves their XML parsing only lookups of it.
    QXmlStreamReader(QByteArrayLiteral("<warmUp/>")).readNextStartElement();

    std::unique_ptr<TestManagerService> service;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<FleetService> fleet;
    std::unique_ptr<TestManagerServer> serverObject;
    std::string fleetLines;
    if (fleetMode) {
        try {
            storage = std::make_unique<Storage>(options.databaseUrl, options.databaseConnections);
        } catch (const SchemaError& e) {
            Fail(ExitCannotStart, e.what());
        } catch (const DatabaseError& e) {
            Fail(ExitCannotStart, "cannot open the database " + UrlForDisplay(options.databaseUrl) + ": " + e.what());
        }
        bool made = false;
        std::string error;
        options.fleet.apiToken = ReadOrMakeApiToken(options.apiTokenFile, &made, &error);
        if (options.fleet.apiToken.empty())
            Fail(ExitCannotStart, "cannot read or make the API token file " + options.apiTokenFile + ": " + error);
        fleet = std::make_unique<FleetService>(storage.get(), options.fleet, options.logPath.empty() ? nullptr : &log);
        if (options.printIntervals) {
            fleet->onStoredObservation = [](const QXmlStreamAttributes& attributes) {
                static std::mutex printing;
                const std::string line = TestManagerService::IntervalLine(attributes);
                std::lock_guard<std::mutex> guard(printing);
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            };
        }
        serverObject = std::make_unique<TestManagerServer>(fleet.get());
        fleetLines = "database " + UrlForDisplay(options.databaseUrl) + "\n" +
                     (made ? "new API token written to " : "API token read from ") + options.apiTokenFile + "\n";
    } else {
        service = std::make_unique<TestManagerService>(std::move(plan), &log,
                                                       options.printIntervals ? stdout : nullptr);
        serverObject = std::make_unique<TestManagerServer>(service.get());
    }
    TestManagerServer& server = *serverObject;
    // SO_REUSEADDR only: a restart may take over a port in TIME_WAIT, but a port that another
    // server is listening on stays busy (SO_REUSEPORT would let both bind it).
    // The hook also remembers the socket: the HTTP layer listens with a backlog of only 5, and
    // a burst of agents connecting at once (started together, say) overflows it, so that some
    // connections fail. The last socket the hook saw is the one that bound; listening on it
    // again below raises the backlog.
    socket_t listeningSocket = INVALID_SOCKET;
    server.set_socket_options([&listeningSocket](socket_t fd) {
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listeningSocket = fd;
    });

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port < 0)
            Fail(ExitCannotStart, "cannot listen on " + AddressText(options.host, 0) + ": " +
                                      BindError(options.host, 0));
    } else if (!server.bind_to_port(options.host, port)) {
        Fail(ExitCannotStart, "cannot listen on " + AddressText(options.host, port) + ": " +
                                  BindError(options.host, port));
    }
    const std::string address = AddressText(options.host, port);
    if (listeningSocket != INVALID_SOCKET)
        listen(listeningSocket, SOMAXCONN);

    // This line comes first on stdout, also when the request log goes there too.
    std::printf("listening on %s\n%s", address.c_str(), fleetLines.c_str());
    std::fflush(stdout);
    QJsonObject start;
    start.insert(QStringLiteral("kind"), QStringLiteral("start"));
    start.insert(QStringLiteral("listen"), QString::fromStdString(address));
    if (fleetMode) {
        start.insert(QStringLiteral("database"), QString::fromStdString(UrlForDisplay(options.databaseUrl)));
        if (!options.logPath.empty())
            log.Write(start);
    } else {
        start.insert(QStringLiteral("plan"), QString::fromLocal8Bit(options.planPath.c_str()));
        log.Write(start);
    }

    std::atomic<bool> listenEnded{false};
    std::atomic<int> stopSignal{0};
    const bool logWritten = !fleetMode || !options.logPath.empty();
    const auto writeStopRecord = [&log, &stopSignal, logWritten] {
        if (!logWritten)
            return;
        QJsonObject stop;
        stop.insert(QStringLiteral("kind"), QStringLiteral("stop"));
        stop.insert(QStringLiteral("signal"), stopSignal == SIGINT    ? QStringLiteral("SIGINT")
                                              : stopSignal == SIGTERM ? QStringLiteral("SIGTERM")
                                                                      : QString());
        log.Write(stop);
    };
    std::thread signalThread([&] {
        int signalNumber = 0;
        while (sigwait(&stopSignals, &signalNumber) == 0 && !listenEnded) {
            if (signalNumber == SIGINT || signalNumber == SIGTERM)
                break;
            if (signalNumber == SIGHUP && !options.logPath.empty()) {
                // Log rotation: the file was moved away; records go on in a new one at the path.
                QString error;
                if (!log.Open(QString::fromLocal8Bit(options.logPath.c_str()), &error))
                    std::fprintf(stderr, "testmanager: cannot reopen log file %s: %s; the log goes on in the old one\n",
                                 options.logPath.c_str(), error.toLocal8Bit().constData());
            }
        }
        if (listenEnded)
            return;
        stopSignal = signalNumber;
        // stop() only acts on a running server: wait for the listen loop to have begun.
        while (!listenEnded && !server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (listenEnded)
            return;
        server.stop();
        // The listen loop then waits for every connection's thread. Connections kept alive
        // for an agent's next request notice the stop within a tenth of a second; requests
        // being answered finish well within the grace time; a request still arriving from a
        // slow peer is not waited for. Each log line is already flushed, and the stop record
        // takes the log's lock, so no line is cut.
        for (int waitedMs = 0; waitedMs < ShutdownGraceMs && !listenEnded; waitedMs += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!listenEnded) {
            writeStopRecord();
            std::fflush(stdout);
            std::_Exit(0);
        }
    });

    // Retention: at start, then every RetentionPeriodS, in a thread of its own that the stop
    // wakes.
    std::mutex retentionLock;
    std::condition_variable retentionWake;
    bool retentionStop = false;
    std::thread retention;
    if (fleetMode) {
        retention = std::thread([&] {
            std::unique_lock<std::mutex> guard(retentionLock);
            while (!retentionStop) {
                guard.unlock();
                try {
                    fleet->ApplyRetention();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "testmanager: retention failed, tried again later: %s\n", e.what());
                }
                guard.lock();
                retentionWake.wait_for(guard, std::chrono::seconds(RetentionPeriodS), [&] { return retentionStop; });
            }
        });
    }

    const bool listenedWell = server.listen_after_bind();
    if (retention.joinable()) {
        {
            std::lock_guard<std::mutex> guard(retentionLock);
            retentionStop = true;
        }
        retentionWake.notify_all();
        retention.join();
    }
    listenEnded = true;
    pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();

    writeStopRecord();
    if (stopSignal == 0 && !listenedWell) {
        std::fprintf(stderr, "testmanager: serving on %s failed\n", address.c_str());
        return ExitCannotStart;
    }
    return 0;
}
