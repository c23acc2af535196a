#pragma once

// The fleet manager's behaviour, apart from HTTP: the agents' protocol on /AgentManager.ashx
// answered from the database (logins by enrolled tokens, each run's configuration delivered
// once, results stored before they are acknowledged), and the operator's JSON API. Every entry
// point may be called from several threads at once; everything it knows is in Storage.

#include "testmanager/service.h"
#include "testmanager/storage.h"

#include <functional>
#include <map>
#include <string>

struct FleetSettings
{
    int pingPeriodS = 10;
    AgentBudget budget;
    int retentionDays = 14;
    std::string apiToken; // the operator's bearer token
};

// What the API answers: a status and a JSON (or CSV) body.
struct ApiReply
{
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

using QueryParams = std::multimap<std::string, std::string>;

class FleetService
{
public:
    // Agent names: 1 to MaxNameChars characters; tags: at most MaxTags of 1 to MaxNameChars.
    static constexpr size_t MaxNameChars = 100;
    static constexpr size_t MaxTags = 20;
    // API bodies larger than this are refused with 413.
    static constexpr size_t MaxApiBodyBytes = 64 * 1024;
    // Rows one intervals query returns at most; a longer span is to be asked for in parts.
    static constexpr int64_t MaxIntervalRows = 200000;
    // Ping periods without a ping after which an agent shows as stale.
    static constexpr int StalePeriods = 3;
    // The agent's program name, which an enrolled copy carries before its parameters.
    static constexpr const char* AgentProgramName = "NorvastelleRavidadIrerod";

    // log, when given, gets one record per login, refusal, API call and error; never a token.
    FleetService(Storage* storage, FleetSettings settings, RequestLog* log = nullptr);
    FleetService(const FleetService&) = delete;
    FleetService& operator=(const FleetService&) = delete;

    // "/AgentManager.ashx": a request frame in, a response chunk out; 503 with an empty body
    // when the database cannot be reached (the agent keeps a report and sends it again).
    HttpReply AgentManager(const RequestContext& context, const std::string& body);

    // Whether an Authorization header carries the operator's token ("Bearer TOKEN").
    bool Authorized(const std::string& authorizationHeader) const;

    // The operator API. managerHost is the "host:port" that agents are to reach this manager
    // at (the request's Host header), put into an enrolled agent's program name.
    ApiReply CreateAgent(const std::string& body, const std::string& managerHost);
    ApiReply ListAgents();
    ApiReply RevokeAgent(const std::string& id);
    ApiReply CreateTest(const std::string& body);
    ApiReply ListTests();
    ApiReply DeleteTest(const std::string& id);
    ApiReply Intervals(const QueryParams& query);
    ApiReply Matrix(const QueryParams& query);
    ApiReply Voip(const QueryParams& query);
    static ApiReply OpenApi();

    // {"error": message} with the status.
    static ApiReply Error(int status, const std::string& message);
    // Wraps one API call: a database that cannot be reached gives 503, any other failure 500,
    // each with its error message; the call is logged.
    ApiReply Guarded(const std::string& method, const std::string& path, const std::function<ApiReply()>& call);

    // Drops intervals older than the retention time; returns what Storage says went.
    int64_t ApplyRetention();

    // The token's hash as stored (SHA-256, hexadecimal).
    static std::string TokenHash(const std::string& token);
    // A new random token: 32 hexadecimal digits (128 bits), safe in a file name.
    static std::string NewToken();

    // Milliseconds since 1970 UTC; replaceable for tests.
    std::function<int64_t()> nowMs;
    // Called with each udpRxObservation once it is stored (for a person watching a demo).
    std::function<void(const QXmlStreamAttributes& attributes)> onStoredObservation;

private:
    HttpReply LoginPing(const RequestContext& context, const QXmlStreamAttributes& attributes);
    HttpReply RunPing(const RequestContext& context, const QXmlStreamAttributes& attributes);
    HttpReply Observation(const QXmlStreamAttributes& attributes);
    HttpReply VoipResult(const QXmlStreamAttributes& attributes);
    // The configuration signals due for this run of the agent, claimed for it.
    std::string DueSignals(const AgentRecord& agent, const std::string& runId);
    std::string PingResponse(const std::string& runId, const std::string& status) const;
    static HttpReply Chunk(const std::string& elements);
    static HttpReply Unavailable();
    void Log(QJsonObject record);

    Storage* const storage;
    const FleetSettings settings;
    RequestLog* const log;
};
