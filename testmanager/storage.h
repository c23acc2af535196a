#pragma once

// What the fleet manager keeps: agents, their runs, tests as the streams and ports they want,
// what each agent's run was last sent, and the results. Everything lives in the database, so that
// several manager processes on one PostgreSQL see the same fleet; nothing here is state that
// only one process holds (the connection pool and a cache of PostgreSQL's day partitions that
// exist are only means).
//
// Times are milliseconds since 1970-01-01 UTC. Every call may throw DatabaseError; Unavailable
// means "try again later" (the database is away or busy), and the caller answers accordingly.

#include "testmanager/database.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A database whose schema is newer than this program knows, or one that cannot be brought up to
// date; the message says which and what to do.
class SchemaError : public std::runtime_error
{
public:
    explicit SchemaError(const std::string& message) : std::runtime_error(message) {}
};

// A test that would take an agent past its budget; the message names the agent and the figures.
class BudgetError : public std::runtime_error
{
public:
    BudgetError(int64_t agentId, const std::string& message) : std::runtime_error(message), agentId(agentId) {}
    const int64_t agentId;
};

struct AgentRecord
{
    int64_t id = 0;
    std::string name;
    std::vector<std::string> tags;
    int64_t createdMs = 0;
    std::optional<int64_t> revokedMs;
    std::optional<int64_t> lastSeenMs;
    std::string runId;   // the run of its latest login; empty before the first
    std::string address; // the address its latest request came from
    int64_t wantedGeneration = 0; // raised whenever the ports it should open change
    // What its runs were last sent: the generation and the run, of the ports and of the streams.
    int64_t rxSentGeneration = 0;
    std::string rxSentRun;
    int64_t txSentGeneration = 0;
    std::string txSentRun;
    int64_t txWantedGeneration = 0; // raised whenever the streams it should send change
};

struct StreamCounts
{
    int64_t sending = 0;
    int64_t receiving = 0;
};

struct VoipTestRecord
{
    int64_t testId = 0;
    int64_t clientAgent = 0;
    int64_t serverAgent = 0;
    std::optional<int64_t> serverReadyMs;
    std::optional<int64_t> clientStartedMs;
    std::optional<int64_t> stoppedMs;
};

// The VoIP readiness signals an agent's run is to get now.
struct VoipDue
{
    struct ClientStart
    {
        int64_t testId = 0;
        std::string serverAddress;
        std::string clientAddress;
    };
    bool echoServersOn = false;
    bool echoServersOff = false;
    std::vector<ClientStart> clientStarts;
};

// One wanted stream: from one agent to a receiving port of another.
struct StreamShape
{
    int64_t fromAgent = 0;
    int64_t toAgent = 0;
    double packetsPerSecond = 0;
    int64_t datagramBytes = 0;
    int64_t intervalS = 5;
    int64_t codecPt = 0;      // RTP payload type of the codec the voice-quality estimate assumes
    int64_t jbMaxSizeMs = 60; // the simulated jitter buffer
    std::string codec;        // "G.711", "G.729", "G.723.1" or "custom"

    // UDP payload bits per second.
    double BitsPerSecond() const { return packetsPerSecond * static_cast<double>(datagramBytes) * 8; }
};

struct StreamRecord
{
    int64_t id = 0;
    int64_t testId = 0;
    StreamShape shape;
    int64_t port = 0;                 // the receiving port on shape.toAgent
    std::string toAddress;            // where shape.toAgent's latest request came from
    int64_t rxGeneration = 0;         // shape.toAgent's generation that first held the port
    std::optional<int64_t> readyMs;   // from when the sender may start: the port was sent
    std::optional<int64_t> stoppedMs; // set when its test was deleted or an agent revoked
};

struct TestRecord
{
    int64_t id = 0;
    std::string kind;     // "stream", "mesh", "voipReadiness"
    std::string specJson; // the request as the operator gave it (a JSON object)
    int64_t createdMs = 0;
    std::optional<int64_t> deletedMs;
};

// How much one agent may be asked to send and receive at once, over all its tests.
struct AgentBudget
{
    int64_t maxStreams = 200;            // streams sent plus ports received
    double maxBitsPerSecond = 100e6;     // sent plus received, UDP payload
};

// One measurement interval, attributed.
struct IntervalRecord
{
    int64_t timeMs = 0; // the interval's start as the receiving agent measured it
    std::optional<int64_t> testId;
    std::optional<int64_t> streamId;
    std::optional<int64_t> fromAgent;
    std::optional<int64_t> toAgent;
    double lossPercent = 0;
    double jitterMs = 0;
    double maxInstantJitterMs = 0;
    double mos = 0; // NaN when not estimated
    double packetsPerSecond = 0;
    std::string reportId; // empty: the report carried none (then it is never taken for a copy)
    int64_t receivedMs = 0;
};

struct IntervalFilter
{
    std::optional<int64_t> testId;
    std::optional<int64_t> fromAgent;
    std::optional<int64_t> toAgent;
    std::optional<int64_t> sinceMs; // inclusive
    std::optional<int64_t> untilMs; // exclusive
    int64_t limit = 100000;
};

// The figures of one direction between two agents over a time window.
struct PairSummary
{
    int64_t fromAgent = 0;
    int64_t toAgent = 0;
    int64_t intervals = 0;
    double worstMos = 0; // NaN when no interval had one
    double maxLossPercent = 0;
    double maxJitterMs = 0;
};

struct VoipResultRecord
{
    int64_t id = 0;
    int64_t timeMs = 0;
    std::optional<int64_t> testId;
    std::optional<int64_t> clientAgent;
    std::optional<int64_t> serverAgent;
    std::string attributesJson; // every attribute of the result, as a JSON object of texts
    std::string reportId;
    int64_t receivedMs = 0;
};

// What one agent should have: its receiving ports and its sending streams, and the generations
// that they belong to.
struct WantedState
{
    int64_t generation = 0;        // of the receiving ports
    int64_t sendingGeneration = 0; // of the sending streams
    std::vector<StreamRecord> receiving; // live streams to this agent whose port it should open
    std::vector<StreamRecord> sending;   // live streams from this agent whose port was sent
    bool sendingPending = false; // some port was sent so recently that its receiver may not have
                                 // opened it yet: hold the senders back a little
};

class Storage
{
public:
    // The schema version this program writes; a database at a newer one is refused.
    static constexpr int64_t SchemaVersion = 2;
    // The first receiving port given out, and one past the last.
    static constexpr int64_t FirstReceivingPort = 20000;
    static constexpr int64_t EndReceivingPort = 40000;
    // Ports of one agent are looked for from a block of its own (agent n from
    // FirstReceivingPort + (n - 1) * PortBlock, wrapping), so that agents on one machine whose
    // address is not known yet seldom collide.
    static constexpr int64_t PortBlock = 100;
    // Milliseconds a receiver is given, after its port was sent with the answer to its ping, to
    // have opened it: its next one-second tick handles the answer.
    static constexpr int64_t PortOpenAllowanceMs = 2000;

    // Opens the database (see OpenDatabase), brings its schema up to date and keeps up to
    // poolSize connections. Throws DatabaseError when it cannot be reached and SchemaError when
    // its schema is newer than SchemaVersion.
    explicit Storage(const std::string& url, int poolSize = 4);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    SqlDialect Dialect() const { return dialect; }
    // The version the database's schema is at.
    int64_t CurrentSchemaVersion();

    // Agents. A token is never stored; its hash is (see the service).
    AgentRecord CreateAgent(const std::string& name, const std::vector<std::string>& tags,
                            const std::string& tokenHash, int64_t nowMs);
    std::vector<AgentRecord> Agents();
    std::optional<AgentRecord> Agent(int64_t id);
    std::optional<AgentRecord> AgentByTokenHash(const std::string& tokenHash);
    std::optional<AgentRecord> AgentByName(const std::string& name);
    // Marks it revoked and stops every stream it sends or receives (the peers' wanted state
    // changes with it). False when there is no such agent or it was revoked already.
    bool RevokeAgent(int64_t id, int64_t nowMs);

    // Runs: each login gets one; a run id maps to its agent for ever.
    void StartRun(int64_t agentId, const std::string& runId, const std::string& address, int64_t nowMs);
    std::optional<int64_t> AgentOfRun(const std::string& runId);
    // Notes a request from the agent's current run.
    void NoteSeen(int64_t agentId, const std::string& address, int64_t nowMs);

    // Tests. The streams get receiving ports that no other live stream to the same agent has;
    // each agent concerned must stay within the budget (else BudgetError, and nothing is kept).
    TestRecord CreateTest(const std::string& kind, const std::string& specJson,
                          const std::vector<StreamShape>& streams, const AgentBudget& budget, int64_t nowMs);
    std::vector<TestRecord> Tests(bool includeDeleted = false);
    std::optional<TestRecord> Test(int64_t id);
    // Marks it deleted and stops its streams. False when there is none or it was deleted.
    bool DeleteTest(int64_t id, int64_t nowMs);
    std::vector<StreamRecord> StreamsOfTest(int64_t testId);
    // Live streams sent or received by the agent.
    std::vector<StreamRecord> StreamsOfAgent(int64_t agentId);

    // The agent's wanted state as of now.
    WantedState Wanted(int64_t agentId, int64_t nowMs);

    // Delivery of an agent's configuration, claimed with a conditional update so that of two
    // processes answering the agent's racing pings only one sends it. True when this caller is
    // to send the receiving ports of this generation to this run (they were not sent to it at
    // this or a later generation); the streams to this agent then count as ready from
    // nowMs + PortOpenAllowanceMs and their senders' wanted state changes.
    bool ClaimReceivingDelivery(int64_t agentId, const std::string& runId, int64_t generation, int64_t nowMs);
    // The same for the sending streams (generation: WantedState::sendingGeneration); never
    // before ports went to the same run.
    bool ClaimSendingDelivery(int64_t agentId, const std::string& runId, int64_t generation);

    // Results. False when a report with the same id was stored already (then nothing changes).
    bool AddInterval(const IntervalRecord& interval);
    std::vector<IntervalRecord> Intervals(const IntervalFilter& filter);
    std::vector<PairSummary> Matrix(int64_t sinceMs);
    bool AddVoipResult(const VoipResultRecord& result);
    std::vector<VoipResultRecord> VoipResults(std::optional<int64_t> testId);

    // Drops intervals older than the cut (on PostgreSQL, whole days: the partitions that end at
    // or before it). Returns how many days (PostgreSQL) or rows (SQLite) went.
    int64_t DropIntervalsBefore(int64_t cutMs);

    // The stream whose receiving port this is (the newest one, stopped or not, from this sender
    // when it is known), to attribute a report to.
    std::optional<StreamRecord> StreamAt(int64_t toAgent, int64_t port, std::optional<int64_t> fromAgent);

    // The agent whose run this is (any run of it, the current or an earlier one).
    std::optional<AgentRecord> AgentByRun(const std::string& runId);
    // Live streams sent and received, by agent.
    std::map<int64_t, StreamCounts> LiveStreamCounts();

    // VoIP readiness tests: made here; the server's echo servers are switched on at its next
    // ping, the client is started at its first ping once they have had PortOpenAllowanceMs to
    // open, each claimed once (ClaimVoipSignals); a server without live tests left is switched
    // off once per run.
    TestRecord CreateVoipTest(const std::string& specJson, int64_t clientAgent, int64_t serverAgent, int64_t nowMs);
    std::vector<VoipTestRecord> VoipTests();
    VoipDue ClaimVoipSignals(int64_t agentId, const std::string& runId, int64_t nowMs);
    // The test that the client was started for last: its result belongs to it.
    std::optional<int64_t> VoipTestOfClient(int64_t clientAgent);

    // Runs fn with a connection of the pool (each connection serves one caller at a time). A
    // connection that turns out broken is dropped; when it had broken while idle (the server
    // restarted since its last use), fn runs once more on a new one, since its transaction did
    // not happen.
    void Run(const std::function<void(Database&)>& fn);

private:
    std::unique_ptr<Database> Acquire();
    void Release(std::unique_ptr<Database> database);
    void Migrate(Database& database);
    static int64_t CurrentSchemaVersionOf(Database& database);
    void EnsureDayPartition(Database& database, int64_t timeMs);
    // Raises the generation of these agents' wanted ports, or of their wanted streams (inside
    // the caller's transaction).
    static void BumpReceiving(Database& database, const std::set<int64_t>& agents);
    static void BumpSending(Database& database, const std::set<int64_t>& agents);
    static void CheckBudget(Database& database, int64_t agentId, const AgentBudget& budget);

    const std::string url;
    SqlDialect dialect = SqlDialect::Sqlite;
    const int poolSize;
    std::mutex poolLock;
    std::condition_variable poolFree;
    std::vector<std::unique_ptr<Database>> idle;
    int leased = 0;
    std::mutex partitionsLock;
    std::set<int64_t> knownDays; // PostgreSQL day partitions known to exist
};
