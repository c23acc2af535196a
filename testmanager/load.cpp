// testmanager_load: starts a testmanager on a free loopback port, logs in many simulated agents
// and has them send sealed run pings as fast as the server answers, for a bounded time; then
// reports requests per second, reply latency and the server's CPU time. A benchmark to run by
// hand, never a test: its figures depend on the machine.

#include "core/common.h"
#include "core/logging.h"
#include "manager/frames.h"
#include "testmanager/database.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <queue>
#include <tuple>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Command-line settings. The first four apply to both modes; the rest are read only with --fleet,
// where they are passed on to the server or shape the schedule.
struct Options
{
    // The testmanager program to start. ParseCommandLine sets it to the one beside this program
    // before it reads any argument.
    QString server;
    // Agents are spread as evenly as integer division allows over the connections, so there must
    // be at least as many agents as connections.
    int agents = 200;
    // Worker threads, each with one kept-alive client connection to the server.
    int connections = 8;
    // Length of the timed phase, checked to lie above 0 and at most 1800.
    double seconds = 10;
    // The fleet mode: enrolled agents that log in with their tokens, ping every pingPeriodS and
    // report each of their streams once every reportPeriodS, against the fleet manager on db.
    bool fleet = false;
    // Handed to the server as --db. Empty means an SQLite file in this run's temporary folder.
    QString db;
    // Stream numbers run from 0 to streams - 1 and give destination ports 20000 + stream.
    int streams = 10;
    int pingPeriodS = 10;
    int reportPeriodS = 60;
    // Passed through as --db-connections and not range-checked here. A value the server refuses
    // makes it exit, and RunFleet then fails with "did not start".
    int databaseConnections = 8;
};

// A delay report of the size agents send with their pings (a few monitors).
const char* const DelaysReport =
    "&lt;table&gt;&lt;tr&gt;&lt;td&gt;ManagerC_ping&lt;/td&gt;&lt;td&gt;12.5 ms&lt;/td&gt;&lt;/tr&gt;"
    "&lt;tr&gt;&lt;td&gt;GUI_timer1s&lt;/td&gt;&lt;td&gt;0.8 ms&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;";

// Exits with status 1 from whichever thread calls it, so one worker's failed login ends the whole
// run.
[[noreturn]] void Fail(const std::string& message)
{
    std::fprintf(stderr, "testmanager_load: %s\n", message.c_str());
    std::exit(1);
}

// Every option except --help and --fleet takes the next word as its value; there is no
// --name=value form. A repeated option keeps its last value.
Options ParseCommandLine(const QStringList& arguments)
{
    Options options;
    options.server = QCoreApplication::applicationDirPath() + QStringLiteral("/testmanager");
    for (int i = 1; i < arguments.size(); ++i) {
        const QString argument = arguments.at(i);
        if (argument == QLatin1String("--help")) {
            std::puts("Usage: testmanager_load [--server PATH] [--agents N] [--connections N] [--seconds S]\n"
                      "       testmanager_load --fleet [--db URL] [--streams N] [--ping-period-s S]\n"
                      "                        [--report-period-s S] [--db-connections N] [--agents N] [--connections N]\n"
                      "                        [--seconds S]\n"
                      "Defaults: the testmanager beside this program, 200 agents, 8 connections, 10 s.\n"
                      "--fleet: the fleet manager on URL (default an SQLite file in a temporary folder), each\n"
                      "agent enrolled, pinging every 10 s and reporting each of its 10 streams once a minute.");
            std::exit(0);
        }
        if (argument == QLatin1String("--fleet")) {
            options.fleet = true;
            continue;
        }
        // Checked before the value is taken, so a trailing option with no value fails here instead
        // of reading past the list.
        if (i + 1 >= arguments.size())
            Fail(argument.toStdString() + " needs a value");
        const QString value = arguments.at(++i);
        bool ok = true;
        if (argument == QLatin1String("--server"))
            options.server = value;
        else if (argument == QLatin1String("--agents"))
            options.agents = value.toInt(&ok);
        else if (argument == QLatin1String("--connections"))
            options.connections = value.toInt(&ok);
        else if (argument == QLatin1String("--seconds"))
            options.seconds = value.toDouble(&ok);
        else if (argument == QLatin1String("--db"))
            options.db = value;
        else if (argument == QLatin1String("--streams"))
            options.streams = value.toInt(&ok);
        else if (argument == QLatin1String("--ping-period-s"))
            options.pingPeriodS = value.toInt(&ok);
        else if (argument == QLatin1String("--report-period-s"))
            options.reportPeriodS = value.toInt(&ok);
        else if (argument == QLatin1String("--db-connections"))
            options.databaseConnections = value.toInt(&ok);
        else
            Fail("unknown argument " + argument.toStdString());
        if (!ok)
            Fail("bad value for " + argument.toStdString());
    }
    // For example, --agents 4 --connections 8 is refused, because every connection needs at least
    // one agent of its own.
    if (options.agents < 1 || options.connections < 1 || options.connections > options.agents ||
        options.seconds <= 0 || options.seconds > 1800 || options.streams < 1 || options.pingPeriodS < 1 ||
        options.reportPeriodS < 1)
        Fail("need 1 <= connections <= agents, 0 < seconds <= 1800, and streams and periods of at least 1");
    return options;
}

// User plus system CPU time of a process, in seconds.
double ProcessCpuSeconds(qint64 pid)
{
    // Linux only: the per-process stat file holds the CPU ticks the process has used.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised command name; utime and stime are fields 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    // The text after ") " starts at field 3 (the state), so index starts at 3. The loop ends once
    // field 15 has been read.
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14)
            ticks += std::stod(field);
    }
    // Converts ticks to seconds. For example, utime 120 plus stime 30 at 100 ticks a second gives
    // 1.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CurrentRunId of the reply's pingResponse, or empty.
std::string RunIdOfReply(const std::string& body)
{
    // The reply is first unwrapped from the server's framing and only then parsed as XML.
    // RunWorker catches exceptions raised on the way.
    const std::string document = DecodeResponseChunk(QByteArray::fromStdString(body));
    QXmlStreamReader reader(QByteArray(document.c_str()));
    // Returns the attribute of the first pingResponse element met before the reader stops. If that
    // element has no CurrentRunId, the result is empty.
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("pingResponse"))
            return reader.attributes().value(QLatin1String("CurrentRunId")).toString().toStdString();
    }
    // Empty when no pingResponse was found or the XML could not be read; a login turns this into a
    // failure.
    return std::string();
}

// One worker's tallies. Only its own thread writes them until it is joined, so they need no lock.
struct WorkerResult
{
    // Counts every ping sent, failed ones included; failures is a subset of it.
    long requests = 0;
    long failures = 0;
    // One entry per request, unsorted until main merges and sorts them.
    std::vector<double> latenciesUs;
};

// Logs in the worker's agents on its own kept-alive connection, waits for the common start,
// then sends their run pings in turn until the deadline.
void RunWorker(int port, int firstAgent, int agentCount, std::atomic<int>* loggedIn,
               std::atomic<int64_t>* deadlineNs, WorkerResult* result)
{
    // One client per worker keeps a single connection open, as an agent does, so the server serves
    // it with one connection thread.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    // A reply slower than 30 s is lost and counted as a failure.
    client.set_read_timeout(30, 0);
    std::vector<std::string> runIds;
    std::vector<std::string> frames;
    for (int i = 0; i < agentCount; ++i) {
        // The load/load account matches the one plan account that main writes. The firstAgent
        // ranges do not overlap, so every agent id is unique across workers.
        const std::string login = "<pingRequest UserId='load' Password='load' AuthTokenForFileName='' "
                                  "UserDefinedAgentId='agent-" + std::to_string(firstAgent + i) +
                                  "' CompiledAt='load' LocalIpAddresses='' OperatingSystem='todo' DelaysReportHtml='' />";
        const QByteArray frame = BuildRequestFrame(login, true);
        const auto reply = client.Post("/AgentManager.ashx", frame.constData(), static_cast<size_t>(frame.size()),
                                       "application/octet-stream");
        // Any login failure ends the run before the timing starts.
        if (!reply)
            Fail("login failed: " + httplib::to_string(reply.error()));
        if (reply->status != 200)
            Fail("login failed: HTTP status " + std::to_string(reply->status));
        const std::string runId = RunIdOfReply(reply->body);
        if (runId.empty())
            Fail("login gave no run id");
        // Kept so that each timed reply can be checked against the agent it was sent for.
        runIds.push_back(runId);
        // The agent seals every ping; sealing once here keeps the client's CPU for the server.
        const QByteArray ping = BuildRequestFrame(
            "<pingRequest CurrentRunId='" + runId + "' DelaysReportHtml='" + DelaysReport + "' />", true);
        frames.emplace_back(ping.constData(), static_cast<size_t>(ping.size()));
    }
    // Tells main this worker's logins are done; main waits until every connection has reported.
    ++*loggedIn;
    // Zero means main has not published the deadline yet. Polling every millisecond makes all
    // workers start within about a millisecond of one another.
    while (deadlineNs->load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Rebuilds the steady_clock point from the nanosecond count that main stored.
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs->load()));
    while (std::chrono::steady_clock::now() < deadline) {
        // Agents take turns in a fixed order. The deadline check inside the round can leave the
        // last round partial.
        for (int i = 0; i < agentCount && std::chrono::steady_clock::now() < deadline; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            const auto reply = client.Post("/AgentManager.ashx", frames[i], "application/octet-stream");
            const auto answered = std::chrono::steady_clock::now();
            ++result->requests;
            // A reply counts only with status 200 and this agent's own run id. Short-circuiting
            // keeps reply->body from being read when there is no reply.
            bool ok = reply && reply->status == 200;
            try {
                ok = ok && RunIdOfReply(reply->body) == runIds[i];
            } catch (const std::exception&) {
                ok = false;
            }
            if (!ok)
                ++result->failures;
            // Latency is kept for failed requests too, timeouts included.
            result->latenciesUs.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
        }
    }
}

// Nearest rank with no interpolation: the index is floor(fraction * size), capped at the last
// element. For 200 samples, p99 is index 198; for 3 samples, p50 is index 1.
double Percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
    return sorted[index];
}


// ---- the fleet mode ----

struct FleetAgent
{
    // Run id that the agent's login returned, used in its pings and as both ends of its reports.
    std::string runId;
    // The agent's ping, framed once at login and resent unchanged.
    std::string pingFrame;
};

// Pings and reports are tallied apart; failures counts both kinds together.
struct FleetResult
{
    long pings = 0;
    long reports = 0;
    // Only transport errors and non-200 status count here; unlike the plan mode, the run id in the
    // reply is not checked.
    long failures = 0;
    std::vector<double> pingLatenciesUs;
    std::vector<double> reportLatenciesUs;
};

// A udpRxObservation for one stream, with the agent as both source and destination. It is built
// fresh on every send, so each call gets a new ReportId.
std::string ReportFrame(const std::string& runId, int stream, int64_t startMs)
{
    // UTC with milliseconds, in ISO form.
    const std::string start =
        QDateTime::fromMSecsSinceEpoch(startMs, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
    const std::string signal =
        "<udpRxObservation DestinationAgentRunId='" + runId + "' SourceAgentRunId='" + runId +
        "' ActualBitsPerSecond='68800.000000' ActualPacketsPerSecond='50.000000' DestinationIp='127.0.0.1' "
        "DestinationPort='" + std::to_string(20000 + stream) +
        "' ThisObservationDurationMs='5000' MaxInstantJitterMs='0.400000' MaxRfc3550JitterMs='0.050000' "
        "PacketLoss='0.000000' G107MOS='4.409286' SourceIp='127.0.0.1' SourcePort='40000' StartTimeUtc='" + start +
        "' ReportId='" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + "' AgentBacklogMaxMs='0.1' />";
    // Framed with the flag set to false, unlike the logins and pings.
    const QByteArray frame = BuildRequestFrame(signal, false);
    return std::string(frame.constData(), static_cast<size_t>(frame.size()));
}

// Enrols and logs in the worker's agents on its own kept-alive connection, waits for the common
// start, then sends each agent's pings and reports at their times (spread evenly over the
// periods) until the deadline.
void RunFleetWorker(int port, const std::string& apiToken, const Options* options, int firstAgent, int agentCount,
                    std::atomic<int>* loggedIn, std::atomic<int64_t>* deadlineNs, FleetResult* result)
{
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(30, 0);
    // Sent only on the enrolment call to the operator API; agent requests carry none.
    const httplib::Headers authorization{{"Authorization", "Bearer " + apiToken}};
    std::vector<FleetAgent> agents;
    for (int i = 0; i < agentCount; ++i) {
        const std::string body = "{\"name\": \"load-" + std::to_string(firstAgent + i) + "\"}";
        const auto enrolled = client.Post("/api/v1/agents", authorization, body, "application/json");
        // Enrolment must answer 201. The error text shows the server's reply body, or the client's
        // error when no reply came.
        if (!enrolled || enrolled->status != 201)
            Fail("enrolling failed: " + (enrolled ? enrolled->body : httplib::to_string(enrolled.error())));
        // The agent token from the enrolment reply. parse and at throw if the JSON or its token
        // field is missing.
        const std::string token = nlohmann::json::parse(enrolled->body).at("token").get<std::string>();
        // A fleet login: the token goes in AuthTokenForFileName, and the user, password and agent
        // id are left empty.
        const std::string login = "<pingRequest UserId='' Password='' AuthTokenForFileName='" + token +
                                  "' UserDefinedAgentId='' CompiledAt='load' LocalIpAddresses='' "
                                  "OperatingSystem='todo' DelaysReportHtml='' />";
        const QByteArray frame = BuildRequestFrame(login, true);
        const auto reply = client.Post("/AgentManager.ashx", frame.constData(), static_cast<size_t>(frame.size()),
                                       "application/octet-stream");
        if (!reply || reply->status != 200)
            Fail("login failed");
        FleetAgent agent;
        agent.runId = RunIdOfReply(reply->body);
        if (agent.runId.empty())
            Fail("login gave no run id");
        const QByteArray ping = BuildRequestFrame(
            "<pingRequest CurrentRunId='" + agent.runId + "' DelaysReportHtml='" + DelaysReport + "' />", true);
        agent.pingFrame.assign(ping.constData(), static_cast<size_t>(ping.size()));
        agents.push_back(agent);
    }
    ++*loggedIn;
    while (deadlineNs->load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::time_point(std::chrono::nanoseconds(deadlineNs->load()));
    // The schedule is laid relative to this worker's own start, which comes just after main
    // publishes the deadline.
    const auto start = Clock::now();
    // Events: (due, agent, stream or -1 for a ping), in a heap by due time.
    using Event = std::tuple<Clock::time_point, int, int>;
    // A min-heap, because std::greater puts the earliest due time on top. Events due at the same
    // time come out in agent order, then stream order.
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> due;
    const auto pingPeriod = std::chrono::seconds(options->pingPeriodS);
    const auto reportPeriod = std::chrono::seconds(options->reportPeriodS);
    for (int i = 0; i < agentCount; ++i) {
        // First pings are spread over one ping period. With a 10 s period and 5 agents, they fall
        // at 0, 2, 4, 6 and 8 s.
        due.emplace(start + pingPeriod * i / agentCount, i, -1);
        for (int s = 0; s < options->streams; ++s)
            due.emplace(start + reportPeriod * (i * options->streams + s) / (agentCount * options->streams), i, s);
    }
    while (!due.empty()) {
        const auto [when, agent, stream] = due.top();
        due.pop();
        // The heap yields the earliest event, so once it is past the deadline all the rest are
        // too.
        if (when >= deadline)
            break;
        // Returns at once if the worker has fallen behind. A late send is measured from when it
        // goes out, so the latency leaves out the lag.
        std::this_thread::sleep_until(when);
        const bool ping = stream < 0;
        const std::string frame =
            ping ? agents[agent].pingFrame
                 : ReportFrame(agents[agent].runId, stream, QDateTime::currentMSecsSinceEpoch() - 5000);
        const auto sent = Clock::now();
        const auto reply = client.Post("/AgentManager.ashx", frame, "application/octet-stream");
        const double latencyUs = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
        if (!reply || reply->status != 200)
            ++result->failures;
        if (ping) {
            ++result->pings;
            result->pingLatenciesUs.push_back(latencyUs);
        } else {
            ++result->reports;
            result->reportLatenciesUs.push_back(latencyUs);
        }
        // Rescheduled from the due time rather than from now, so one late send does not shift that
        // event's later sends.
        due.emplace(when + (ping ? std::chrono::duration_cast<Clock::duration>(pingPeriod)
                                 : std::chrono::duration_cast<Clock::duration>(reportPeriod)),
                    agent, stream);
    }
}

// Bytes the database takes: the SQLite file and its log, or PostgreSQL's size of the database.
int64_t DatabaseBytes(const std::string& url)
{
    // Everything after "sqlite:" is the file path. The -wal file is added because the database
    // writes go there first; QFileInfo gives 0 for a file that does not exist.
    if (url.rfind("sqlite:", 0) == 0) {
        const std::string path = url.substr(7);
        return QFileInfo(QString::fromStdString(path)).size() + QFileInfo(QString::fromStdString(path + "-wal")).size();
    }
    // Any other URL is taken as PostgreSQL, and the database server is asked for the current
    // database's size.
    return OpenDatabase(url)->Exec("SELECT pg_database_size(current_database())").Int(0, 0);
}

// Starts the fleet manager, enrols and logs in every agent outside the timing, and runs the paced
// schedule until the deadline. It then prints throughput, latency, server CPU and database growth.
int RunFleet(const Options& options)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        Fail("no temporary folder");
    const std::string url =
        options.db.isEmpty() ? "sqlite:" + dir.filePath(QStringLiteral("fleet.sqlite")).toStdString() : options.db.toStdString();
    QProcess server;
    server.setProgram(options.server);
    // Port 0 lets the server pick a free port. The token file does not exist yet in the new
    // folder, so the server makes one, and it is read back below.
    server.setArguments({QStringLiteral("--db"), QString::fromStdString(url), QStringLiteral("--listen"),
                         QStringLiteral("127.0.0.1:0"), QStringLiteral("--api-token-file"),
                         dir.filePath(QStringLiteral("token")), QStringLiteral("--ping-period-s"),
                         QString::number(options.pingPeriodS), QStringLiteral("--db-connections"),
                         QString::number(options.databaseConnections)});
    // The server's stderr shows up on ours; its stdout is read for the listening line.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    if (!server.waitForStarted(5000))
        Fail("cannot start " + options.server.toStdString());
    QByteArray firstLine;
    // Gathers output until a whole line has arrived, or until 20 s pass with no new output.
    while (!firstLine.contains('\n') && server.waitForReadyRead(20000))
        firstLine += server.readAllStandardOutput();
    const QByteArray prefix = "listening on 127.0.0.1:";
    if (!firstLine.startsWith(prefix))
        Fail("the server did not start: " + firstLine.toStdString());
    // The fleet server prints its database and token lines after the listening line, so the port
    // is cut off at the first newline.
    const int port = firstLine.mid(prefix.size(), firstLine.indexOf('\n') - prefix.size()).trimmed().toInt();
    QFile tokenFile(dir.filePath(QStringLiteral("token")));
    if (!tokenFile.open(QIODevice::ReadOnly))
        Fail("no token file");
    const std::string apiToken = tokenFile.readLine().trimmed().toStdString();
    // Built here for the same reason as in main: before the worker threads exist.
    QXmlStreamReader(QByteArrayLiteral("<warmUp/>")).readNextStartElement();

    std::atomic<int> loggedIn{0};
    std::atomic<int64_t> deadlineNs{0};
    // Sized before any thread starts, so the addresses handed to the workers stay valid.
    std::vector<FleetResult> results(static_cast<size_t>(options.connections));
    std::vector<std::thread> workers;
    for (int c = 0; c < options.connections; ++c) {
        // Connection c gets agents from agents*c/n up to agents*(c+1)/n. With 10 agents and 3
        // connections, that is 3, 3 and 4 agents.
        const int first = options.agents * c / options.connections;
        const int count = options.agents * (c + 1) / options.connections - first;
        workers.emplace_back(RunFleetWorker, port, apiToken, &options, first, count, &loggedIn, &deadlineNs,
                             &results[static_cast<size_t>(c)]);
    }
    // The baselines below are taken only after every enrolment and login, so those stay out of the
    // figures.
    while (loggedIn.load() < options.connections)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t bytesBefore = DatabaseBytes(url);
    const double cpuBefore = ProcessCpuSeconds(server.processId());
    const auto start = std::chrono::steady_clock::now();
    // Publishing a nonzero deadline releases all the waiting workers.
    deadlineNs = (start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(options.seconds)))
                     .time_since_epoch()
                     .count();
    for (auto& worker : workers)
        worker.join();
    // Measured up to the last join, so the requests still in flight at the deadline are included.
    const double elapsedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuS = ProcessCpuSeconds(server.processId()) - cpuBefore;
    const int64_t bytesAfter = DatabaseBytes(url);

    FleetResult total;
    for (const FleetResult& result : results) {
        total.pings += result.pings;
        total.reports += result.reports;
        total.failures += result.failures;
        total.pingLatenciesUs.insert(total.pingLatenciesUs.end(), result.pingLatenciesUs.begin(), result.pingLatenciesUs.end());
        total.reportLatenciesUs.insert(total.reportLatenciesUs.end(), result.reportLatenciesUs.begin(),
                                       result.reportLatenciesUs.end());
    }
    // All answers together for the overall figures; each kind is also sorted on its own for its
    // percentiles.
    std::vector<double> all = total.pingLatenciesUs;
    all.insert(all.end(), total.reportLatenciesUs.begin(), total.reportLatenciesUs.end());
    for (std::vector<double>* list : {&all, &total.pingLatenciesUs, &total.reportLatenciesUs})
        std::sort(list->begin(), list->end());
    const long requests = total.pings + total.reports;
    std::printf("fleet: %d agents x %d streams, pings every %d s, each stream reported every %d s, %d connections, "
                "%.1f s, database %s\n",
                options.agents, options.streams, options.pingPeriodS, options.reportPeriodS, options.connections,
                elapsedS, UrlForDisplay(url).c_str());
    std::printf("requests %ld (%ld pings, %ld reports), failed %ld: %.0f requests/s, %.1f reports stored/s\n", requests,
                total.pings, total.reports, total.failures, requests / elapsedS, (total.reports - 0.0) / elapsedS);
    std::printf("answer ms: all p50 %.2f p99 %.2f max %.2f; pings p50 %.2f p99 %.2f; reports p50 %.2f p99 %.2f\n",
                Percentile(all, 0.5) / 1000, Percentile(all, 0.99) / 1000, all.empty() ? 0.0 : all.back() / 1000,
                Percentile(total.pingLatenciesUs, 0.5) / 1000, Percentile(total.pingLatenciesUs, 0.99) / 1000,
                Percentile(total.reportLatenciesUs, 0.5) / 1000, Percentile(total.reportLatenciesUs, 0.99) / 1000);
    // Growth per day is scaled linearly from the run. For example, 2 MB in 60 s gives 2 * 86400 /
    // 60 = 2880 MB a day.
    std::printf("server CPU %.2f s (%.0f%% of one core), %.0f us per request; database grew %.1f MB, %.0f MB a day\n",
                cpuS, 100 * cpuS / elapsedS, requests > 0 ? 1e6 * cpuS / requests : 0.0,
                (bytesAfter - bytesBefore) / 1e6, (bytesAfter - bytesBefore) / 1e6 * 86400 / elapsedS);
    // SIGTERM lets the server end the way its signal handling does; it is killed if it is still
    // running after 10 s.
    server.terminate();
    if (!server.waitForFinished(10000))
        server.kill();
    // Exits with 1 if any request failed, the same rule as the plan mode.
    return total.failures == 0 ? 0 : 1;
}
} // namespace

// The plan mode is the default; --fleet hands the whole run to RunFleet.
int main(int argc, char* argv[])
{
    // As in the testmanager, the request sealing done by BuildRequestFrame needs these modules set
    // up first.
    InitializeCommonModule();
    InitializeLoggingModule();
    QCoreApplication application(argc, argv);
    const Options options = ParseCommandLine(application.arguments());
    if (options.fleet)
        return RunFleet(options);

    // Holds the plan and the server's log, and is removed when main returns.
    QTemporaryDir dir;
    if (!dir.isValid())
        Fail("no temporary folder");
    QFile planFile(dir.filePath(QStringLiteral("plan.json")));
    if (!planFile.open(QIODevice::WriteOnly) ||
        planFile.write(R"({"pingPeriodS": 1, "accounts": [{"userId": "load", "password": "load"}]})") < 0)
        Fail("cannot write the plan");
    planFile.close();

    QProcess server;
    server.setProgram(options.server);
    // With --log, the request log goes to a file, so stdout carries only the listening line.
    server.setArguments({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--plan"),
                         planFile.fileName(), QStringLiteral("--log"), dir.filePath(QStringLiteral("log.jsonl"))});
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    if (!server.waitForStarted(5000))
        Fail("cannot start " + options.server.toStdString());
    QByteArray firstLine;
    while (!firstLine.contains('\n') && server.waitForReadyRead(5000))
        firstLine += server.readAllStandardOutput();
    const QByteArray prefix = "listening on 127.0.0.1:";
    if (!firstLine.startsWith(prefix))
        Fail("the server did not start: " + firstLine.toStdString());
    // trimmed drops the newline after the port number.
    const int port = firstLine.mid(prefix.size()).trimmed().toInt();

    // The codec registry that the XML reader uses is built on first use; build it before the
    // worker threads exist.
    QXmlStreamReader(QByteArrayLiteral("<warmUp/>")).readNextStartElement();

    // Log in first (not timed), then run pings for the given time.
    std::atomic<int> loggedIn{0};
    // The deadline is stored as a steady_clock count in nanoseconds, so the workers can read it
    // atomically; zero means not yet started.
    std::atomic<int64_t> deadlineNs{0};
    std::vector<WorkerResult> results(static_cast<size_t>(options.connections));
    std::vector<std::thread> workers;
    for (int c = 0; c < options.connections; ++c) {
        const int first = options.agents * c / options.connections;
        const int count = options.agents * (c + 1) / options.connections - first;
        // The same split as in RunFleet: every worker gets a disjoint range of agents.
        workers.emplace_back(RunWorker, port, first, count, &loggedIn, &deadlineNs, &results[static_cast<size_t>(c)]);
    }
    // Logins are not timed, and the CPU baseline is taken only after all of them.
    while (loggedIn.load() < options.connections)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpuBefore = ProcessCpuSeconds(server.processId());
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::duration<double>(options.seconds));
    // Storing the deadline is what starts the timed phase in every worker.
    deadlineNs = deadline.time_since_epoch().count();
    for (auto& worker : workers)
        worker.join();
    const double elapsedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuS = ProcessCpuSeconds(server.processId()) - cpuBefore;

    long requests = 0;
    long failures = 0;
    std::vector<double> latencies;
    for (const WorkerResult& result : results) {
        requests += result.requests;
        failures += result.failures;
        latencies.insert(latencies.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    }
    // Sorted once, so that Percentile and back() read ranks and the maximum.
    std::sort(latencies.begin(), latencies.end());
    std::printf("agents %d, connections %d, %.1f s on loopback (client and server share the machine)\n",
                options.agents, options.connections, elapsedS);
    std::printf("run pings answered: %ld, failed: %ld, %.0f requests/s\n", requests, failures,
                requests / elapsedS);
    // Printed in microseconds here; the fleet mode prints milliseconds.
    std::printf("latency us: p50 %.0f, p90 %.0f, p99 %.0f, max %.0f\n", Percentile(latencies, 0.5),
                Percentile(latencies, 0.9), Percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back());
    // CPU per request divides the server's CPU time by all requests sent, failed ones included.
    std::printf("server CPU: %.2f s (%.0f%% of one core), %.1f us per request\n", cpuS, 100 * cpuS / elapsedS,
                requests > 0 ? 1e6 * cpuS / requests : 0.0);

    // The server is stopped the same way as in RunFleet.
    server.terminate();
    if (!server.waitForFinished(10000))
        server.kill();
    return failures == 0 ? 0 : 1;
}
