#include "testmanager/fleetservice.h"

#include "core/exception.h"
#include "manager/frames.h"
#include "testmanager/requestlog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QUuid>
#include <QXmlStreamReader>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <set>

using json = nlohmann::json;

// The resources of a static library are registered by hand.
static void RegisterFleetResources()
{
    Q_INIT_RESOURCE(fleet);
}

namespace {

constexpr int64_t MinuteMs = 60000;
constexpr int64_t DayMs = 86400000;

// A codec's packet rate and UDP payload size: RTP header (12 bytes) plus one frame (ITU-T G.711:
// 20 ms of 8 kHz samples, 160 bytes; G.729: two 10 ms frames, 20 bytes; G.723.1: one 30 ms
// frame at 6.3 kbit/s, 24 bytes, sent in 64-byte datagrams as commonly measured), and the RTP
// payload type the voice-quality estimate takes it for (RFC 3551).
struct CodecPreset
{
    const char* name;
    double packetsPerSecond;
    int64_t datagramBytes;
    int64_t payloadType;
};
const CodecPreset CodecPresets[] = {
    {"G.711", 50, 172, 0},
    {"G.729", 50, 60, 18},
    {"G.723.1", 1000.0 / 30, 64, 4},
};
constexpr int64_t MinDatagramBytes = 24;    // the test packet header
constexpr int64_t MaxDatagramBytes = 65507; // the longest UDP payload over IPv4
constexpr double MaxPacketsPerSecond = 100000;
constexpr int64_t MaxIntervalS = 3600;
constexpr int64_t JitterBufferMs = 60;

class BadInput : public std::runtime_error
{
public:
    explicit BadInput(const std::string& message) : std::runtime_error(message) {}
};

class NotFound : public std::runtime_error
{
public:
    explicit NotFound(const std::string& message) : std::runtime_error(message) {}
};

std::string IsoTime(int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

json NumberOrNull(double value)
{
    return std::isfinite(value) ? json(value) : json(nullptr);
}

// An id from a path or a query: a positive whole number.
int64_t ParseId(const std::string& text, const std::string& what)
{
    size_t used = 0;
    long long id = 0;
    try {
        id = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || id <= 0)
        throw BadInput(what + ": '" + text + "' is not an id (a whole number from 1 up)");
    return id;
}

int64_t IdField(const json& body, const char* field)
{
    if (!body.contains(field))
        throw BadInput(std::string("missing field \"") + field + "\" (an agent id)");
    const json& value = body.at(field);
    if (value.is_number_integer() && value.get<int64_t>() > 0)
        return value.get<int64_t>();
    if (value.is_string())
        return ParseId(value.get<std::string>(), std::string("\"") + field + "\"");
    throw BadInput(std::string("\"") + field + "\" must be an agent id (a whole number from 1 up), not " + value.dump());
}

json ParseBody(const std::string& body)
{
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        throw BadInput("the body is not JSON");
    if (!parsed.is_object())
        throw BadInput("the body must be a JSON object");
    return parsed;
}

std::optional<std::string> QueryValue(const QueryParams& query, const char* name)
{
    const auto found = query.find(name);
    if (found == query.end())
        return std::nullopt;
    return found->second;
}

std::optional<int64_t> QueryTime(const QueryParams& query, const char* name)
{
    const std::optional<std::string> text = QueryValue(query, name);
    if (!text)
        return std::nullopt;
    QDateTime time = QDateTime::fromString(QString::fromStdString(*text), Qt::ISODateWithMs);
    if (!time.isValid())
        throw BadInput(std::string(name) + ": '" + *text + "' is not an ISO 8601 time such as 2026-12-13T08:00:00Z");
    // A time without a zone is taken as UTC, as every time this API gives.
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.toMSecsSinceEpoch();
}

std::string Attr(const QXmlStreamAttributes& attributes, const char* name)
{
    return attributes.value(QLatin1String(name)).toString().toStdString();
}

double NumberAttr(const QXmlStreamAttributes& attributes, const char* name)
{
    bool ok = false;
    const double value = attributes.value(QLatin1String(name)).toDouble(&ok);
    return ok ? value : std::nan("");
}

// The interval's start: "StartTimeUtc" (ISO 8601) where the agent gives it, else
// "StartTimeClientSideLocal" ("yyyyMMdd HHmmss.zzz" in the agent's local time), read in this
// machine's time zone; the time of arrival when neither can be read.
int64_t IntervalStart(const QXmlStreamAttributes& attributes, int64_t fallbackMs)
{
    const QString utc = attributes.value(QLatin1String("StartTimeUtc")).toString();
    if (!utc.isEmpty()) {
        QDateTime time = QDateTime::fromString(utc, Qt::ISODateWithMs);
        if (time.isValid()) {
            if (time.timeSpec() == Qt::LocalTime)
                time.setTimeSpec(Qt::UTC);
            return time.toMSecsSinceEpoch();
        }
    }
    const QDateTime local = QDateTime::fromString(attributes.value(QLatin1String("StartTimeClientSideLocal")).toString(),
                                                  QStringLiteral("yyyyMMdd HHmmss.zzz"));
    return local.isValid() ? local.toMSecsSinceEpoch() : fallbackMs;
}

// The peer's address without its port: "192.0.2.7:51000" -> "192.0.2.7", "[::1]:5" -> "::1".
std::string HostOf(const std::string& remote)
{
    const size_t colon = remote.rfind(':');
    std::string host = colon == std::string::npos ? remote : remote.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.rfind("::ffff:", 0) == 0 && host.find('.') != std::string::npos)
        host = host.substr(7);
    return host;
}

std::string StateOf(const AgentRecord& agent, int64_t now, int pingPeriodS)
{
    if (agent.revokedMs)
        return "revoked";
    if (!agent.lastSeenMs)
        return "never";
    const int64_t staleAfterMs = int64_t(FleetService::StalePeriods) * std::max(pingPeriodS, 1) * 1000;
    return now - *agent.lastSeenMs > staleAfterMs ? "stale" : "online";
}

json StreamJson(const StreamRecord& stream, int64_t now)
{
    std::string state = "waiting for the receiver";
    if (stream.stoppedMs)
        state = "stopped";
    else if (stream.readyMs && *stream.readyMs <= now)
        state = "sending";
    return json{{"from", stream.shape.fromAgent},
                {"to", stream.shape.toAgent},
                {"port", stream.port},
                {"codec", stream.shape.codec},
                {"packetsPerSecond", stream.shape.packetsPerSecond},
                {"datagramBytes", stream.shape.datagramBytes},
                {"intervalS", stream.shape.intervalS},
                {"state", state}};
}

std::string Escaped(const std::string& text)
{
    return EscapeXml(text);
}

} // namespace

FleetService::FleetService(Storage* storage, FleetSettings settings, RequestLog* log)
    : nowMs([] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
              .count();
      }),
      storage(storage), settings(std::move(settings)), log(log)
{
    RegisterFleetResources();
}

std::string FleetService::TokenHash(const std::string& token)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string FleetService::NewToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex().toStdString();
}

bool FleetService::Authorized(const std::string& authorizationHeader) const
{
    static const std::string scheme = "Bearer ";
    if (settings.apiToken.empty() || authorizationHeader.compare(0, scheme.size(), scheme) != 0)
        return false;
    // Compared through their hashes, byte for byte to the end: the time taken says nothing about
    // how much of a guess was right.
    const std::string given = TokenHash(authorizationHeader.substr(scheme.size()));
    const std::string wanted = TokenHash(settings.apiToken);
    unsigned char difference = 0;
    for (size_t i = 0; i < wanted.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ wanted[i]);
    return difference == 0;
}

void FleetService::Log(QJsonObject record)
{
    if (log)
        log->Write(std::move(record));
}

// ---- the agents' protocol ----

HttpReply FleetService::Chunk(const std::string& elements)
{
    HttpReply reply;
    const std::string document = elements.empty() ? "<response />" : "<response>" + elements + "</response>";
    reply.body = BuildResponseChunk(document, true).toStdString();
    return reply;
}

HttpReply FleetService::Unavailable()
{
    HttpReply reply;
    reply.status = 503;
    reply.contentType = "text/plain";
    return reply;
}

std::string FleetService::PingResponse(const std::string& runId, const std::string& status) const
{
    return "<pingResponse CurrentRunId='" + Escaped(runId) + "' PingPeriodS='" + std::to_string(settings.pingPeriodS) +
           "' MinimalGuiStatus='" + Escaped(status) + "' />";
}

HttpReply FleetService::AgentManager(const RequestContext& context, const std::string& body)
{
    RequestFrame frame;
    QString name;
    QXmlStreamAttributes attributes;
    try {
        frame = DecodeRequestFrame(QByteArray::fromStdString(body));
        QXmlStreamReader reader(QByteArray::fromStdString(frame.text));
        if (!reader.readNextStartElement() || reader.name() != QLatin1String("request") || !reader.readNextStartElement())
            throw BadInput("the request holds no signal");
        name = reader.name().toString();
        attributes = reader.attributes();
        while (!reader.atEnd())
            reader.readNext();
        if (reader.hasError())
            throw BadInput("not well-formed XML: " + reader.errorString().toStdString());
    } catch (const std::exception& e) {
        QJsonObject record{{"kind", "error"},
                           {"endpoint", QString::fromStdString(context.endpoint)},
                           {"remote", QString::fromStdString(context.remote)},
                           {"error", QString::fromLatin1(e.what())},
                           {"status", 400}};
        Log(record);
        HttpReply reply;
        reply.status = 400;
        reply.contentType = "text/plain";
        reply.body = std::string(e.what()) + "\n";
        return reply;
    }
    try {
        if (name == QLatin1String("pingRequest")) {
            if (attributes.hasAttribute(QLatin1String("CurrentRunId")))
                return RunPing(context, attributes);
            return LoginPing(context, attributes);
        }
        if (name == QLatin1String("udpRxObservation"))
            return Observation(attributes);
        if (name == QLatin1String("voipReadinessTestResult"))
            return VoipResult(attributes);
        return Chunk(std::string());
    } catch (const DatabaseError& e) {
        // Not acknowledged: the agent keeps a report and sends it again; a ping is simply
        // answered later.
        Log(QJsonObject{{"kind", "error"},
                        {"signal", name},
                        {"error", QString::fromStdString(e.what())},
                        {"status", 503}});
        return Unavailable();
    }
}

HttpReply FleetService::LoginPing(const RequestContext& context, const QXmlStreamAttributes& attributes)
{
    const std::string token = Attr(attributes, "AuthTokenForFileName");
    std::optional<AgentRecord> agent;
    if (!token.empty())
        agent = storage->AgentByTokenHash(TokenHash(token));
    if (!agent || agent->revokedMs) {
        const std::string reason = token.empty()    ? "this test manager takes enrolled agents only (a token in the program's name)"
                                   : !agent          ? "unknown token"
                                                     : "this agent was revoked";
        Log(QJsonObject{{"kind", "badLogin"},
                        {"remote", QString::fromStdString(context.remote)},
                        {"reason", QString::fromStdString(reason)}});
        return Chunk("<badLogin MinimalGuiStatus='" + Escaped("Login refused: " + reason) + "' />");
    }
    const std::string runId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const int64_t now = nowMs();
    storage->StartRun(agent->id, runId, HostOf(context.remote), now);
    Log(QJsonObject{{"kind", "login"},
                    {"agent", static_cast<qint64>(agent->id)},
                    {"name", QString::fromStdString(agent->name)},
                    {"remote", QString::fromStdString(context.remote)},
                    {"runId", QString::fromStdString(runId)}});
    const std::optional<AgentRecord> current = storage->Agent(agent->id);
    return Chunk(PingResponse(runId, "Fleet agent " + agent->name) + DueSignals(*current, runId));
}

HttpReply FleetService::RunPing(const RequestContext& context, const QXmlStreamAttributes& attributes)
{
    const std::string runId = Attr(attributes, "CurrentRunId");
    const std::optional<AgentRecord> agent = runId.empty() ? std::nullopt : storage->AgentByRun(runId);
    if (!agent)
        return Chunk(PingResponse(std::string(), "Unknown run: logging in again"));
    if (agent->revokedMs) {
        // Everything stops on the agent's side before it is sent back to a login that fails.
        return Chunk("<udpTxStreamsConfig /><udpRxStreamsConfig /><voipReadinessServerTestConfig Enabled='false' />" +
                     PingResponse(std::string(), "This agent was revoked"));
    }
    if (agent->runId != runId) {
        // An earlier run of an agent that has logged in since (another copy with the same
        // token, or a reply that was lost): it logs in again and becomes the current run.
        return Chunk(PingResponse(std::string(), "Another login took over: logging in again"));
    }
    const int64_t now = nowMs();
    storage->NoteSeen(agent->id, HostOf(context.remote), now);
    return Chunk(PingResponse(runId, "Fleet agent " + agent->name) + DueSignals(*agent, runId));
}

std::string FleetService::DueSignals(const AgentRecord& agent, const std::string& runId)
{
    const int64_t now = nowMs();
    std::string elements;
    const bool portsSent = agent.rxSentRun == runId && agent.rxSentGeneration >= agent.wantedGeneration;
    const bool streamsSent = agent.txSentRun == runId && agent.txSentGeneration >= agent.txWantedGeneration;
    if (!portsSent || !streamsSent) {
        const WantedState wanted = storage->Wanted(agent.id, now);
        if (storage->ClaimReceivingDelivery(agent.id, runId, wanted.generation, now)) {
            elements += "<udpRxStreamsConfig>";
            for (const StreamRecord& stream : wanted.receiving) {
                elements += "<udpRxStreamConfig LocalPort='" + std::to_string(stream.port) +
                           "' ReceiverObservationParams_codecPt='" + std::to_string(stream.shape.codecPt) +
                           "' ReceiverObservationParams_jbMaxSizeMs='" + std::to_string(stream.shape.jbMaxSizeMs) + "' />";
            }
            elements += "</udpRxStreamsConfig>";
        } else if (!wanted.sendingPending &&
                   storage->ClaimSendingDelivery(agent.id, runId, wanted.sendingGeneration)) {
            // The senders go at a later ping than the ports of the same generation, and only to
            // ports whose receivers have had time to open them.
            elements += "<udpTxStreamsConfig>";
            for (const StreamRecord& stream : wanted.sending) {
                const int64_t bitsPerSecond = std::max<int64_t>(1, std::llround(stream.shape.BitsPerSecond()));
                elements += "<udpTxStreamConfig DestinationHost='" + Escaped(stream.toAddress) +
                           "' DestinationPort='" + std::to_string(stream.port) + "' TargetBandwidthBitsPerSecond='" +
                           std::to_string(bitsPerSecond) + "' PacketSizeInBytes='" +
                           std::to_string(stream.shape.datagramBytes) + "' MeasurementsIntervalS='" +
                           std::to_string(stream.shape.intervalS) +
                           "' LocalPort='0' EnableReceiver='false' ReceiverObservationParams_codecPt='" +
                           std::to_string(stream.shape.codecPt) + "' ReceiverObservationParams_jbMaxSizeMs='" +
                           std::to_string(stream.shape.jbMaxSizeMs) + "' SendBackToSender='false' />";
            }
            elements += "</udpTxStreamsConfig>";
        }
    }
    const VoipDue voip = storage->ClaimVoipSignals(agent.id, runId, now);
    if (voip.echoServersOn)
        elements += "<voipReadinessServerTestConfig Enabled='true' />";
    else if (voip.echoServersOff)
        elements += "<voipReadinessServerTestConfig Enabled='false' />";
    for (const VoipDue::ClientStart& start : voip.clientStarts) {
        elements += "<startVoipReadinessClientTest ServerIP='" + Escaped(start.serverAddress) + "' LocalIP='" +
                   Escaped(start.clientAddress) + "' />";
    }
    return elements;
}

HttpReply FleetService::Observation(const QXmlStreamAttributes& attributes)
{
    const int64_t now = nowMs();
    IntervalRecord interval;
    interval.receivedMs = now;
    interval.timeMs = IntervalStart(attributes, now);
    interval.reportId = Attr(attributes, "ReportId");
    interval.lossPercent = NumberAttr(attributes, "PacketLoss") * 100;
    interval.jitterMs = NumberAttr(attributes, "MaxRfc3550JitterMs");
    interval.maxInstantJitterMs = NumberAttr(attributes, "MaxInstantJitterMs");
    interval.mos = NumberAttr(attributes, "G107MOS");
    interval.packetsPerSecond = NumberAttr(attributes, "ActualPacketsPerSecond");
    const std::string destinationRun = Attr(attributes, "DestinationAgentRunId");
    const std::string sourceRun = Attr(attributes, "SourceAgentRunId");
    if (!destinationRun.empty())
        interval.toAgent = storage->AgentOfRun(destinationRun);
    if (!sourceRun.empty())
        interval.fromAgent = storage->AgentOfRun(sourceRun);
    bool portOk = false;
    const int port = attributes.value(QLatin1String("DestinationPort")).toInt(&portOk);
    if (interval.toAgent && portOk) {
        if (const std::optional<StreamRecord> stream = storage->StreamAt(*interval.toAgent, port, interval.fromAgent)) {
            interval.streamId = stream->id;
            interval.testId = stream->testId;
            // A sender whose run is not known (a report older than the manager's records, say)
            // is the stream's.
            if (!interval.fromAgent)
                interval.fromAgent = stream->shape.fromAgent;
        }
    }
    if (storage->AddInterval(interval) && onStoredObservation)
        onStoredObservation(attributes);
    return Chunk(std::string());
}

HttpReply FleetService::VoipResult(const QXmlStreamAttributes& attributes)
{
    const int64_t now = nowMs();
    VoipResultRecord result;
    result.timeMs = now;
    result.receivedMs = now;
    result.reportId = Attr(attributes, "ReportId");
    json all = json::object();
    for (const QXmlStreamAttribute& attribute : attributes)
        all[attribute.qualifiedName().toString().toStdString()] = attribute.value().toString().toStdString();
    result.attributesJson = all.dump();
    const std::string runId = Attr(attributes, "CurrentRunId");
    if (!runId.empty())
        result.clientAgent = storage->AgentOfRun(runId);
    if (result.clientAgent) {
        result.testId = storage->VoipTestOfClient(*result.clientAgent);
        if (result.testId) {
            for (const VoipTestRecord& test : storage->VoipTests()) {
                if (test.testId == *result.testId)
                    result.serverAgent = test.serverAgent;
            }
        }
    }
    storage->AddVoipResult(result);
    return Chunk(std::string());
}

// ---- the operator API ----

ApiReply FleetService::Error(int status, const std::string& message)
{
    ApiReply reply;
    reply.status = status;
    reply.body = json{{"error", message}}.dump() + "\n";
    return reply;
}

ApiReply FleetService::Guarded(const std::string& method, const std::string& path, const std::function<ApiReply()>& call)
{
    ApiReply reply;
    try {
        reply = call();
    } catch (const BadInput& e) {
        reply = Error(400, e.what());
    } catch (const NotFound& e) {
        reply = Error(404, e.what());
    } catch (const BudgetError& e) {
        reply = Error(409, e.what());
    } catch (const DatabaseError& e) {
        reply = e.kind == DatabaseError::Kind::Unavailable
                    ? Error(503, std::string("the database cannot be reached; try again: ") + e.what())
                    : Error(500, std::string("database error: ") + e.what());
    } catch (const std::exception& e) {
        reply = Error(500, std::string("internal error: ") + e.what());
    }
    Log(QJsonObject{{"kind", "api"},
                    {"method", QString::fromStdString(method)},
                    {"path", QString::fromStdString(path)},
                    {"status", reply.status}});
    return reply;
}

ApiReply FleetService::CreateAgent(const std::string& body, const std::string& managerHost)
{
    const json request = ParseBody(body);
    if (!request.contains("name") || !request.at("name").is_string())
        throw BadInput("missing field \"name\" (a text of 1 to 100 characters, such as \"branch-7\")");
    const std::string name = request.at("name").get<std::string>();
    if (name.empty() || QString::fromStdString(name).size() > int(MaxNameChars))
        throw BadInput("\"name\" must have 1 to 100 characters");
    std::vector<std::string> tags;
    if (request.contains("tags")) {
        const json& given = request.at("tags");
        if (!given.is_array() || given.size() > MaxTags)
            throw BadInput("\"tags\" must be a list of at most 20 texts, such as [\"lab\"]");
        std::set<std::string> seen;
        for (const json& tag : given) {
            if (!tag.is_string() || tag.get<std::string>().empty() ||
                QString::fromStdString(tag.get<std::string>()).size() > int(MaxNameChars))
                throw BadInput("each tag must be a text of 1 to 100 characters, not " + tag.dump());
            if (seen.insert(tag.get<std::string>()).second)
                tags.push_back(tag.get<std::string>());
        }
    }
    if (const std::optional<AgentRecord> existing = storage->AgentByName(name))
        return Error(409, "an agent named \"" + name + "\" exists already (id " + std::to_string(existing->id) +
                              "); choose another name");
    const std::string token = NewToken();
    AgentRecord agent;
    try {
        agent = storage->CreateAgent(name, tags, TokenHash(token), nowMs());
    } catch (const DatabaseError& e) {
        if (e.kind == DatabaseError::Kind::Conflict)
            return Error(409, "an agent named \"" + name + "\" exists already; choose another name");
        throw;
    }
    ApiReply reply;
    reply.status = 201;
    const std::string programName = std::string(AgentProgramName) + "-token" + token + "-host" + managerHost;
    reply.body = json{{"id", agent.id},
                      {"name", agent.name},
                      {"tags", agent.tags},
                      {"token", token},
                      {"programName", programName}}
                     .dump() +
                 "\n";
    return reply;
}

ApiReply FleetService::ListAgents()
{
    const int64_t now = nowMs();
    const std::vector<AgentRecord> agents = storage->Agents();
    const std::map<int64_t, StreamCounts> counts = storage->LiveStreamCounts();
    json list = json::array();
    for (const AgentRecord& agent : agents) {
        const auto found = counts.find(agent.id);
        const StreamCounts streams = found == counts.end() ? StreamCounts() : found->second;
        list.push_back(json{{"id", agent.id},
                            {"name", agent.name},
                            {"tags", agent.tags},
                            {"state", StateOf(agent, now, settings.pingPeriodS)},
                            {"lastSeen", agent.lastSeenMs ? json(IsoTime(*agent.lastSeenMs)) : json(nullptr)},
                            {"runId", agent.runId.empty() ? json(nullptr) : json(agent.runId)},
                            {"address", agent.address.empty() ? json(nullptr) : json(agent.address)},
                            {"streamsSending", streams.sending},
                            {"portsReceiving", streams.receiving}});
    }
    ApiReply reply;
    reply.body = json{{"agents", list}}.dump() + "\n";
    return reply;
}

ApiReply FleetService::RevokeAgent(const std::string& id)
{
    const int64_t agentId = ParseId(id, "agent id");
    const std::optional<AgentRecord> agent = storage->Agent(agentId);
    if (!agent)
        throw NotFound("no agent with id " + id);
    if (!storage->RevokeAgent(agentId, nowMs()) && !agent->revokedMs)
        throw NotFound("no agent with id " + id);
    ApiReply reply;
    reply.status = 204;
    return reply;
}

ApiReply FleetService::CreateTest(const std::string& body)
{
    const json request = ParseBody(body);
    const std::string kind = request.value("kind", std::string());
    const auto liveAgent = [this](int64_t id, const char* field) {
        const std::optional<AgentRecord> agent = storage->Agent(id);
        if (!agent)
            throw BadInput(std::string("\"") + field + "\": no agent with id " + std::to_string(id));
        if (agent->revokedMs)
            throw BadInput(std::string("\"") + field + "\": agent " + std::to_string(id) + " (" + agent->name +
                           ") was revoked");
        return *agent;
    };
    json answer = request;
    if (kind == "voipReadiness") {
        const AgentRecord client = liveAgent(IdField(request, "client"), "client");
        const AgentRecord server = liveAgent(IdField(request, "server"), "server");
        if (client.id == server.id)
            throw BadInput("\"client\" and \"server\" must be two different agents");
        const TestRecord test = storage->CreateVoipTest(request.dump(), client.id, server.id, nowMs());
        answer["id"] = test.id;
        answer["createdAt"] = IsoTime(test.createdMs);
        ApiReply reply;
        reply.status = 201;
        reply.body = answer.dump() + "\n";
        return reply;
    }
    if (kind != "stream" && kind != "mesh")
        throw BadInput("\"kind\" must be \"stream\", \"mesh\" or \"voipReadiness\"");

    StreamShape shape;
    const std::string codec = request.value("codec", std::string("G.711"));
    bool preset = false;
    for (const CodecPreset& known : CodecPresets) {
        if (codec == known.name) {
            shape.packetsPerSecond = known.packetsPerSecond;
            shape.datagramBytes = known.datagramBytes;
            shape.codecPt = known.payloadType;
            preset = true;
        }
    }
    if (!preset) {
        if (codec != "custom")
            throw BadInput("\"codec\" must be \"G.711\", \"G.729\", \"G.723.1\" or \"custom\" (then with "
                           "\"packetsPerSecond\" and \"datagramBytes\"), not \"" + codec + "\"");
        const json rate = request.value("packetsPerSecond", json());
        const json size = request.value("datagramBytes", json());
        if (!rate.is_number() || rate.get<double>() <= 0 || rate.get<double>() > MaxPacketsPerSecond)
            throw BadInput("\"packetsPerSecond\" must be a number above 0 and at most 100000 for a custom codec, not " +
                           rate.dump());
        if (!size.is_number_integer() || size.get<int64_t>() < MinDatagramBytes ||
            size.get<int64_t>() > MaxDatagramBytes)
            throw BadInput("\"datagramBytes\" must be a whole number from 24 to 65507 for a custom codec, not " +
                           size.dump());
        shape.packetsPerSecond = rate.get<double>();
        shape.datagramBytes = size.get<int64_t>();
        shape.codecPt = 0;
    }
    shape.codec = codec;
    shape.jbMaxSizeMs = JitterBufferMs;
    const json interval = request.value("intervalS", json(5));
    if (!interval.is_number_integer() || interval.get<int64_t>() < 1 || interval.get<int64_t>() > MaxIntervalS)
        throw BadInput("\"intervalS\" must be a whole number of seconds from 1 to 3600, not " + interval.dump());
    shape.intervalS = interval.get<int64_t>();
    answer["codec"] = codec;
    answer["intervalS"] = shape.intervalS;
    answer["packetsPerSecond"] = shape.packetsPerSecond;
    answer["datagramBytes"] = shape.datagramBytes;

    std::vector<StreamShape> streams;
    if (kind == "stream") {
        const AgentRecord from = liveAgent(IdField(request, "from"), "from");
        const AgentRecord to = liveAgent(IdField(request, "to"), "to");
        if (from.id == to.id)
            throw BadInput("\"from\" and \"to\" must be two different agents");
        const json bothWays = request.value("bothWays", json(false));
        if (!bothWays.is_boolean())
            throw BadInput("\"bothWays\" must be true or false");
        StreamShape forth = shape;
        forth.fromAgent = from.id;
        forth.toAgent = to.id;
        streams.push_back(forth);
        if (bothWays.get<bool>()) {
            StreamShape back = shape;
            back.fromAgent = to.id;
            back.toAgent = from.id;
            streams.push_back(back);
        }
        answer["bothWays"] = bothWays;
    } else {
        if (!request.contains("tag") || !request.at("tag").is_string())
            throw BadInput("missing field \"tag\": the tag whose agents test each other");
        const std::string tag = request.at("tag").get<std::string>();
        std::vector<int64_t> members;
        for (const AgentRecord& agent : storage->Agents()) {
            if (!agent.revokedMs && std::find(agent.tags.begin(), agent.tags.end(), tag) != agent.tags.end())
                members.push_back(agent.id);
        }
        if (members.size() < 2)
            throw BadInput("tag \"" + tag + "\" has " + std::to_string(members.size()) +
                           " agent(s) that are not revoked; a mesh needs at least 2");
        for (const int64_t from : members) {
            for (const int64_t to : members) {
                if (from == to)
                    continue;
                StreamShape pair = shape;
                pair.fromAgent = from;
                pair.toAgent = to;
                streams.push_back(pair);
            }
        }
    }
    const TestRecord test = storage->CreateTest(kind, request.dump(), streams, settings.budget, nowMs());
    answer["id"] = test.id;
    answer["createdAt"] = IsoTime(test.createdMs);
    json streamList = json::array();
    const int64_t now = nowMs();
    for (const StreamRecord& stream : storage->StreamsOfTest(test.id))
        streamList.push_back(StreamJson(stream, now));
    answer["streams"] = streamList;
    ApiReply reply;
    reply.status = 201;
    reply.body = answer.dump() + "\n";
    return reply;
}

ApiReply FleetService::ListTests()
{
    const int64_t now = nowMs();
    json list = json::array();
    const std::vector<VoipTestRecord> voipTests = storage->VoipTests();
    for (const TestRecord& test : storage->Tests()) {
        json item = json::parse(test.specJson, nullptr, false);
        if (!item.is_object())
            item = json::object();
        item["id"] = test.id;
        item["kind"] = test.kind;
        item["createdAt"] = IsoTime(test.createdMs);
        if (test.kind == "voipReadiness") {
            for (const VoipTestRecord& voip : voipTests) {
                if (voip.testId != test.id)
                    continue;
                item["state"] = voip.clientStartedMs   ? "started at " + IsoTime(*voip.clientStartedMs)
                                : voip.serverReadyMs ? std::string("echo servers starting")
                                                     : std::string("waiting for the server agent");
            }
        } else {
            json streams = json::array();
            for (const StreamRecord& stream : storage->StreamsOfTest(test.id))
                streams.push_back(StreamJson(stream, now));
            item["streams"] = streams;
        }
        list.push_back(item);
    }
    ApiReply reply;
    reply.body = json{{"tests", list}}.dump() + "\n";
    return reply;
}

ApiReply FleetService::DeleteTest(const std::string& id)
{
    const int64_t testId = ParseId(id, "test id");
    const std::optional<TestRecord> test = storage->Test(testId);
    if (!test || test->deletedMs)
        throw NotFound("no test with id " + id + (test ? " (it was deleted)" : ""));
    storage->DeleteTest(testId, nowMs());
    ApiReply reply;
    reply.status = 204;
    return reply;
}

ApiReply FleetService::Intervals(const QueryParams& query)
{
    IntervalFilter filter;
    if (const std::optional<std::string> test = QueryValue(query, "test"))
        filter.testId = ParseId(*test, "test");
    if (const std::optional<std::string> from = QueryValue(query, "from"))
        filter.fromAgent = ParseId(*from, "from");
    if (const std::optional<std::string> to = QueryValue(query, "to"))
        filter.toAgent = ParseId(*to, "to");
    if (!filter.testId && !filter.fromAgent && !filter.toAgent)
        throw BadInput("give test=ID, or from=ID and/or to=ID");
    filter.sinceMs = QueryTime(query, "since");
    filter.untilMs = QueryTime(query, "until");
    filter.limit = MaxIntervalRows + 1;
    const std::string format = QueryValue(query, "format").value_or("json");
    if (format != "json" && format != "csv")
        throw BadInput("format must be json or csv, not '" + format + "'");
    const std::vector<IntervalRecord> intervals = storage->Intervals(filter);
    if (static_cast<int64_t>(intervals.size()) > MaxIntervalRows)
        throw BadInput("more than " + std::to_string(MaxIntervalRows) +
                       " intervals match; narrow the window with since= and until=");
    const auto id = [](const std::optional<int64_t>& value) { return value ? json(*value) : json(nullptr); };
    ApiReply reply;
    if (format == "csv") {
        reply.contentType = "text/csv";
        std::string csv = "time,test,from,to,lossPercent,jitterMs,maxInstantJitterMs,mos,packetsPerSecond\n";
        const auto number = [](double value) { return std::isfinite(value) ? json(value).dump() : std::string(); };
        const auto idText = [](const std::optional<int64_t>& value) { return value ? std::to_string(*value) : std::string(); };
        for (const IntervalRecord& interval : intervals) {
            csv += IsoTime(interval.timeMs) + "," + idText(interval.testId) + "," + idText(interval.fromAgent) + "," +
                   idText(interval.toAgent) + "," + number(interval.lossPercent) + "," + number(interval.jitterMs) +
                   "," + number(interval.maxInstantJitterMs) + "," + number(interval.mos) + "," +
                   number(interval.packetsPerSecond) + "\n";
        }
        reply.body = csv;
        return reply;
    }
    json list = json::array();
    for (const IntervalRecord& interval : intervals) {
        list.push_back(json{{"time", IsoTime(interval.timeMs)},
                            {"test", id(interval.testId)},
                            {"from", id(interval.fromAgent)},
                            {"to", id(interval.toAgent)},
                            {"lossPercent", NumberOrNull(interval.lossPercent)},
                            {"jitterMs", NumberOrNull(interval.jitterMs)},
                            {"maxInstantJitterMs", NumberOrNull(interval.maxInstantJitterMs)},
                            {"mos", NumberOrNull(interval.mos)},
                            {"packetsPerSecond", NumberOrNull(interval.packetsPerSecond)}});
    }
    reply.body = json{{"intervals", list}}.dump() + "\n";
    return reply;
}

ApiReply FleetService::Matrix(const QueryParams& query)
{
    int64_t minutes = 15;
    if (const std::optional<std::string> text = QueryValue(query, "minutes")) {
        size_t used = 0;
        try {
            minutes = std::stoll(*text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != text->size() || minutes < 1 || minutes > 60 * 24 * 31)
            throw BadInput("minutes: '" + *text + "' is not a whole number from 1 to 44640");
    }
    json pairs = json::array();
    for (const PairSummary& pair : storage->Matrix(nowMs() - minutes * MinuteMs)) {
        pairs.push_back(json{{"from", pair.fromAgent},
                             {"to", pair.toAgent},
                             {"intervals", pair.intervals},
                             {"worstMos", NumberOrNull(pair.worstMos)},
                             {"maxLossPercent", NumberOrNull(pair.maxLossPercent)},
                             {"maxJitterMs", NumberOrNull(pair.maxJitterMs)}});
    }
    ApiReply reply;
    reply.body = json{{"minutes", minutes}, {"pairs", pairs}}.dump() + "\n";
    return reply;
}

ApiReply FleetService::Voip(const QueryParams& query)
{
    std::optional<int64_t> testId;
    if (const std::optional<std::string> test = QueryValue(query, "test"))
        testId = ParseId(*test, "test");
    json results = json::array();
    for (const VoipResultRecord& result : storage->VoipResults(testId)) {
        json item = json::parse(result.attributesJson, nullptr, false);
        if (!item.is_object())
            item = json::object();
        item.erase("CurrentRunId");
        item["time"] = IsoTime(result.timeMs);
        item["test"] = result.testId ? json(*result.testId) : json(nullptr);
        item["client"] = result.clientAgent ? json(*result.clientAgent) : json(nullptr);
        item["server"] = result.serverAgent ? json(*result.serverAgent) : json(nullptr);
        results.push_back(item);
    }
    ApiReply reply;
    reply.body = json{{"results", results}}.dump() + "\n";
    return reply;
}

ApiReply FleetService::OpenApi()
{
    QFile file(QStringLiteral(":/testmanager/openapi.json"));
    ApiReply reply;
    if (!file.open(QIODevice::ReadOnly))
        return Error(500, "the OpenAPI description is missing from this build");
    reply.body = file.readAll().toStdString();
    return reply;
}

int64_t FleetService::ApplyRetention()
{
    return storage->DropIntervalsBefore(nowMs() - int64_t(settings.retentionDays) * DayMs);
}
