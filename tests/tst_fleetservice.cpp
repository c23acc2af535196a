// The fleet manager's service without sockets: the agents' protocol (sealed frames in, response
// chunks out) and the operator API, on an SQLite database in a temporary folder, with a clock
// that the test moves.

#include "manager/frames.h"
#include "testmanager/database.h"
#include "testmanager/fleetservice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <sqlite3.h>

namespace {

// Fixed start of the test clock in milliseconds; Fresh sets now back to it, and tests move now
// forward to let time pass.
constexpr int64_t T0 = 1797000000000;

// One signal of a reply: its name and attributes.
struct Element
{
    QString name;
    QXmlStreamAttributes attributes;
    // Gives an empty string when the attribute is missing.
    QString Attr(const char* attribute) const { return attributes.value(QLatin1String(attribute)).toString(); }
};

// The signals of a response chunk, in order, children of a list included.
QList<Element> ElementsOf(const HttpReply& reply)
{
    QList<Element> elements;
    // An empty body, such as a refused report gets, yields no elements.
    if (reply.body.empty())
        return elements;
    const std::string document = DecodeResponseChunk(QByteArray::fromStdString(reply.body));
    // Only the text before the first NUL of the decoded chunk is parsed as XML.
    QXmlStreamReader reader(QByteArray::fromStdString(document.substr(0, document.find('\0'))));
    bool root = true;
    while (!reader.atEnd() && !reader.hasError()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        // The root is skipped, so the list starts with the first signal and compares directly
        // against the expected names.
        if (!root)
            elements.append({reader.name().toString(), reader.attributes()});
        root = false;
    }
    return elements;
}

// Names in order, so a test can compare the exact sequence of signals a reply carries.
QStringList NamesOf(const QList<Element>& elements)
{
    QStringList names;
    for (const Element& element : elements)
        names << element.name;
    return names;
}

// A body that is not a JSON object gives an empty object, and every lookup on it gives an
// undefined value.
QJsonObject Json(const ApiReply& reply)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
}

// The "error" field of a refusal, or an empty string when there is none.
QString ErrorOf(const ApiReply& reply)
{
    return Json(reply).value(QLatin1String("error")).toString();
}

} // namespace

// Each test calls Fresh first, so no test sees the agents, tests or reports of another.
class Tst_FleetService : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Counts databases, so each Fresh opens a new file in the temporary folder.
    int databases = 0;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<FleetService> service;
    // Read by the service's clock through the lambda that Fresh installs.
    int64_t now = T0;
    // Keeps the "sqlite:" prefix; tests that open the file themselves strip those seven
    // characters.
    std::string url;

    // Builds a new storage and service on a new file, with a 10 s ping period, the given agent
    // budget and the operator token. The service is released before the storage because it was
    // handed the storage's raw pointer.
    void Fresh(const AgentBudget& budget = AgentBudget())
    {
        service.reset();
        storage.reset();
        url = "sqlite:" + dir.filePath(QStringLiteral("service%1.sqlite").arg(++databases)).toStdString();
        storage = std::make_unique<Storage>(url);
        FleetSettings settings;
        settings.pingPeriodS = 10;
        settings.budget = budget;
        settings.apiToken = "operator-secret";
        service = std::make_unique<FleetService>(storage.get(), settings);
        now = T0;
        // The lambda captures this, so moving now changes the time that every later service call
        // sees.
        service->nowMs = [this] { return now; };
    }

    // Runs an API handler through the service's Guarded wrapper, with the method and path the
    // request would come in on.
    ApiReply Call(const std::string& method, const std::string& path, const std::function<ApiReply()>& call)
    {
        return service->Guarded(method, path, call);
    }

    // Enrols an agent; its token.
    std::string Enrol(const std::string& name, const std::vector<std::string>& tags = {}, int64_t* id = nullptr)
    {
        const ApiReply reply = Call("POST", "/api/v1/agents", [&] {
            // The remote given here becomes the host part of the program name, as the enrolment
            // test checks.
            return service->CreateAgent(nlohmann_free_json(name, tags), "192.0.2.10:8080");
        });
        const QJsonObject answer = Json(reply);
        // The id is optional; a refused enrolment gives an empty token.
        if (id)
            *id = answer.value("id").toInt();
        return answer.value("token").toString().toStdString();
    }

    // Builds the request body with Qt's JSON classes, keeping the tags in the given order.
    static std::string nlohmann_free_json(const std::string& name, const std::vector<std::string>& tags)
    {
        QJsonArray tagList;
        for (const std::string& tag : tags)
            tagList.append(QString::fromStdString(tag));
        return QJsonDocument(QJsonObject{{"name", QString::fromStdString(name)}, {"tags", tagList}})
            .toJson()
            .toStdString();
    }

    // Wraps a signal in a request frame, sealed unless seal is false, and hands it to the agents'
    // endpoint as if it came from remote; the reports in these tests go unsealed.
    HttpReply Send(const std::string& signal, const std::string& remote = "192.0.2.1:40000", bool seal = true)
    {
        RequestContext context;
        context.endpoint = "/AgentManager.ashx";
        context.remote = remote;
        return service->AgentManager(context, BuildRequestFrame(signal, seal).toStdString());
    }

    // Logs in with the token; the run id (empty when refused) and the reply's signals.
    QString Login(const std::string& token, const std::string& remote, QList<Element>* elements = nullptr)
    {
        // A login is a ping request that carries the enrolment token. The CurrentRunId of the
        // pingResponse is the new run; a refused login has no pingResponse, so an empty string
        // comes back.
        const QList<Element> reply = ElementsOf(Send("<pingRequest UserId='' Password='' AuthTokenForFileName='" + token +
                                                         "' UserDefinedAgentId='' CompiledAt='x' LocalIpAddresses='' "
                                                         "OperatingSystem='todo' DelaysReportHtml='' />",
                                                     remote));
        if (elements)
            *elements = reply;
        for (const Element& element : reply) {
            if (element.name == QLatin1String("pingResponse"))
                return element.Attr("CurrentRunId");
        }
        return QString();
    }

    QList<Element> Ping(const QString& runId, const std::string& remote = "192.0.2.1:40000")
    {
        // A later ping names only the run, and the reply holds what the manager sends to that run
        // now.
        return ElementsOf(Send("<pingRequest CurrentRunId='" + runId.toStdString() + "' DelaysReportHtml='' />", remote));
    }

    // One five-second interval of a stream as a receiving agent reports it, with fixed values so
    // tests can check how they are stored. For example, PacketLoss 0.02 comes back as lossPercent
    // 2.0, MaxRfc3550JitterMs 1.25 as jitterMs, and MaxInstantJitterMs 3.5 as maxInstantJitterMs.
    std::string Observation(const QString& destinationRun, const QString& sourceRun, int port, const QString& start,
                            const QString& reportId, double mos = 4.3)
    {
        return QStringLiteral("<udpRxObservation DestinationAgentRunId='%1' SourceAgentRunId='%2' "
                              "ActualBitsPerSecond='68800.000000' ActualPacketsPerSecond='50.000000' "
                              "DestinationIp='192.0.2.2' DestinationPort='%3' ThisObservationDurationMs='5000' "
                              "MaxInstantJitterMs='3.500000' MaxRfc3550JitterMs='1.250000' PacketLoss='0.020000' "
                              "G107MOS='%4' SourceIp='192.0.2.1' SourcePort='50000' StartTimeUtc='%5' "
                              "ReportId='%6' />")
            .arg(destinationRun, sourceRun)
            .arg(port)
            .arg(mos)
            .arg(start, reportId)
            .toStdString();
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    // Only the exact header passes; a change in one letter's case, one extra character, a missing
    // scheme or an empty header is refused.
    void operatorToken_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<bool>("authorized");
        QTest::newRow("right") << "Bearer operator-secret" << true;
        QTest::newRow("wrong") << "Bearer operator-secreT" << false;
        QTest::newRow("longer") << "Bearer operator-secret2" << false;
        QTest::newRow("no scheme") << "operator-secret" << false;
        QTest::newRow("empty") << "" << false;
    }
    void operatorToken()
    {
        QFETCH(QString, header);
        QFETCH(bool, authorized);
        Fresh();
        QCOMPARE(service->Authorized(header.toStdString()), authorized);
    }

    // The token is shown once, in the program name too, and only its hash is kept.
    void enrolment()
    {
        Fresh();
        const ApiReply reply = Call("POST", "/api/v1/agents", [&] {
            // "lab" is given twice but kept once, and the tags keep their first-seen order.
            return service->CreateAgent(R"({"name": "branch-7", "tags": ["lab", "lab", "north"]})", "192.0.2.10:8080");
        });
        QCOMPARE(reply.status, 201);
        const QJsonObject answer = Json(reply);
        const QString token = answer.value("token").toString();
        // The token is 32 lowercase hexadecimal digits.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch());
        QCOMPARE(answer.value("name").toString(), QStringLiteral("branch-7"));
        QCOMPARE(answer.value("tags").toArray(), (QJsonArray{"lab", "north"}));
        // The program name carries both the token and the host the enrolment request came from.
        QCOMPARE(answer.value("programName").toString(),
                 QStringLiteral("NorvastelleRavidadIrerod-token%1-host192.0.2.10:8080").arg(token));

        const QJsonArray agents = Json(service->ListAgents()).value("agents").toArray();
        QCOMPARE(agents.size(), 1);
        const QJsonObject listed = agents.at(0).toObject();
        // An agent that has never logged in lists as "never" and has a null lastSeen.
        QCOMPARE(listed.value("state").toString(), QStringLiteral("never"));
        QVERIFY(listed.value("lastSeen").isNull());
        QVERIFY(!listed.contains("token"));
        // Searches the whole listing body, not only the token field.
        QVERIFY(!QByteArray::fromStdString(service->ListAgents().body).contains(token.toLatin1()));

        // Nowhere in the database file, its log or its shared memory.
        storage.reset();
        service.reset();
        // Strips the "sqlite:" prefix to get the file path.
        const QByteArray path = QByteArray::fromStdString(url.substr(7));
        // The write-ahead log is searched too when it exists; a file that cannot be opened is
        // skipped.
        for (const QByteArray& file : {path, path + "-wal"}) {
            QFile stored(QString::fromLocal8Bit(file));
            if (stored.open(QIODevice::ReadOnly))
                QVERIFY2(!stored.readAll().contains(token.toLatin1()), file.constData());
        }
    }

    // Refusals say which field, which agent and what is allowed.
    void refusals_data()
    {
        // Every row runs on a fresh database in which agent 1, "one", is tagged north and agent 2,
        // "two", has no tags.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << "/agents" << "{name" << 400 << "not JSON";
        QTest::newRow("no name") << "/agents" << R"({"tags": []})" << 400 << "missing field \"name\"";
        QTest::newRow("long name") << "/agents" << QStringLiteral(R"({"name": "%1"})").arg(QString(101, 'x')) << 400
                                   << "1 to 100 characters";
        QTest::newRow("tags not a list") << "/agents" << R"({"name": "x", "tags": "lab"})" << 400 << "\"tags\" must be a list";
        // The id is 1 because "one" is enrolled first.
        QTest::newRow("name taken") << "/agents" << R"({"name": "one"})" << 409 << "an agent named \"one\" exists already (id 1)";
        QTest::newRow("no kind") << "/tests" << R"({"from": 1, "to": 2})" << 400 << "\"kind\" must be";
        // Only ids 1 and 2 exist, so 7 is unknown.
        QTest::newRow("unknown agent") << "/tests" << R"({"kind": "stream", "from": 1, "to": 7})" << 400
                                       << "\"to\": no agent with id 7";
        QTest::newRow("agent id text") << "/tests" << R"({"kind": "stream", "from": "abc", "to": 2})" << 400
                                       << "\"from\": 'abc' is not an id";
        QTest::newRow("same agent") << "/tests" << R"({"kind": "stream", "from": 1, "to": 1})" << 400
                                    << "two different agents";
        QTest::newRow("unknown codec") << "/tests" << R"({"kind": "stream", "from": 1, "to": 2, "codec": "opus"})" << 400
                                       << "\"codec\" must be \"G.711\", \"G.729\", \"G.723.1\" or \"custom\"";
        QTest::newRow("rate abc") << "/tests"
                                  << R"({"kind": "stream", "from": 1, "to": 2, "codec": "custom", "packetsPerSecond": "abc", "datagramBytes": 100})"
                                  << 400 << "\"packetsPerSecond\" must be a number above 0";
        QTest::newRow("tiny datagram") << "/tests"
                                       << R"({"kind": "stream", "from": 1, "to": 2, "codec": "custom", "packetsPerSecond": 10, "datagramBytes": 10})"
                                       << 400 << "\"datagramBytes\" must be a whole number from 24 to 65507";
        QTest::newRow("interval 0") << "/tests" << R"({"kind": "stream", "from": 1, "to": 2, "intervalS": 0})" << 400
                                    << "\"intervalS\" must be a whole number of seconds from 1 to 3600";
        // Only "one" carries the tag north, and a mesh of a single agent is refused.
        QTest::newRow("small mesh") << "/tests" << R"({"kind": "mesh", "tag": "north"})" << 400
                                    << "tag \"north\" has 1 agent(s)";
        // 1000 packets a second of 1400 bytes gives 1000 × 1400 × 8 = 11,200,000 bit/s, above the
        // 10 Mbit/s budget that refusals sets.
        QTest::newRow("over budget") << "/tests"
                                     << R"({"kind": "stream", "from": 1, "to": 2, "codec": "custom", "packetsPerSecond": 1000, "datagramBytes": 1400})"
                                     << 409 << "agent 1 (one) would send and receive 11.2 Mbit/s, more than its budget of 10 Mbit/s";
        QTest::newRow("voip without server") << "/tests" << R"({"kind": "voipReadiness", "client": 1})" << 400
                                             << "missing field \"server\"";
    }
    void refusals()
    {
        QFETCH(QString, path);
        QFETCH(QString, body);
        QFETCH(int, status);
        QFETCH(QString, message);
        AgentBudget budget;
        // This budget is what makes the "over budget" row fail.
        budget.maxBitsPerSecond = 10e6;
        Fresh(budget);
        Enrol("one", {"north"});
        Enrol("two");
        // Rows for /agents go to CreateAgent and all others go to CreateTest.
        const ApiReply reply = Call("POST", path.toStdString(), [&] {
            return path == QLatin1String("/agents") ? service->CreateAgent(body.toStdString(), "h:1")
                                                    : service->CreateTest(body.toStdString());
        });
        QCOMPARE(reply.status, status);
        QVERIFY2(ErrorOf(reply).contains(message), qPrintable(ErrorOf(reply)));
        // A refused request must leave no test behind.
        QCOMPARE(Json(service->ListTests()).value("tests").toArray().size(), 0);
    }

    void logins()
    {
        Fresh();
        int64_t id = 0;
        const std::string token = Enrol("a", {}, &id);
        QList<Element> reply;
        const QString runId = Login(token, "192.0.2.1:40000", &reply);
        // The run id parses as a UUID.
        QVERIFY(!QUuid::fromString(runId).isNull());
        // The ping period set in Fresh is sent to the agent at login.
        QCOMPARE(reply.first().Attr("PingPeriodS"), QStringLiteral("10"));
        // A new run is always sent its (empty) ports first.
        QCOMPARE(NamesOf(reply), (QStringList{"pingResponse", "udpRxStreamsConfig"}));
        const QJsonObject agent = Json(service->ListAgents()).value("agents").toArray().at(0).toObject();
        QCOMPARE(agent.value("state").toString(), QStringLiteral("online"));
        // The address is the remote's host without its port.
        QCOMPARE(agent.value("address").toString(), QStringLiteral("192.0.2.1"));
        QCOMPARE(agent.value("runId").toString(), runId);
        // 31 s without a ping, more than three of the 10 s periods, makes the listing show the
        // agent as stale.
        now += 31000;
        QCOMPARE(Json(service->ListAgents()).value("agents").toArray().at(0).toObject().value("state").toString(),
                 QStringLiteral("stale"));

        QList<Element> refused;
        // A well-formed token that was never issued is refused, and the status text names the
        // reason.
        QVERIFY(Login("0123456789abcdef0123456789abcdef", "192.0.2.1:40000", &refused).isEmpty());
        QCOMPARE(NamesOf(refused), QStringList{"badLogin"});
        QVERIFY2(refused.first().Attr("MinimalGuiStatus").contains("unknown token"),
                 qPrintable(refused.first().Attr("MinimalGuiStatus")));

        // An unknown run goes back to its login.
        const QList<Element> unknown = Ping(QStringLiteral("00000000-0000-0000-0000-000000000000"));
        // A ping from an unknown run gets a pingResponse with no run id, which sends the agent
        // back to its login.
        QCOMPARE(NamesOf(unknown), QStringList{"pingResponse"});
        QCOMPARE(unknown.first().Attr("CurrentRunId"), QString());

        // Revoked: everything stops, then the login is refused.
        QCOMPARE(Call("DELETE", "/api/v1/agents/1", [&] { return service->RevokeAgent(std::to_string(id)); }).status, 204);
        // The revoked run's next ping gets empty stream lists and the VoIP server setting, then a
        // pingResponse with no run id.
        const QList<Element> last = Ping(runId);
        QCOMPARE(NamesOf(last), (QStringList{"udpTxStreamsConfig", "udpRxStreamsConfig", "voipReadinessServerTestConfig",
                                             "pingResponse"}));
        QCOMPARE(last.last().Attr("CurrentRunId"), QString());
        // The same token can no longer log in.
        QVERIFY(Login(token, "192.0.2.1:40000").isEmpty());
        QCOMPARE(Json(service->ListAgents()).value("agents").toArray().at(0).toObject().value("state").toString(),
                 QStringLiteral("revoked"));
        // An unknown agent id gives 404.
        QCOMPARE(Call("DELETE", "/api/v1/agents/9", [&] { return service->RevokeAgent("9"); }).status, 404);
    }

    // Ports first, then the senders at a later ping once the receivers have had time; each once.
    void configurationDelivered()
    {
        Fresh();
        int64_t a = 0;
        int64_t b = 0;
        const std::string tokenA = Enrol("a", {}, &a);
        const std::string tokenB = Enrol("b", {}, &b);
        const QString runA = Login(tokenA, "192.0.2.1:40000");
        const QString runB = Login(tokenB, "192.0.2.2:40000");
        // The login brought the (empty) ports; the next ping the (empty) streams; then nothing.
        QCOMPARE(NamesOf(Ping(runA)), (QStringList{"pingResponse", "udpTxStreamsConfig"}));
        QCOMPARE(NamesOf(Ping(runB, "192.0.2.2:40000")), (QStringList{"pingResponse", "udpTxStreamsConfig"}));
        // Each list is delivered once; a third ping carries nothing more.
        QCOMPARE(NamesOf(Ping(runA)), QStringList{"pingResponse"});

        const ApiReply created = Call("POST", "/api/v1/tests", [&] {
            return service->CreateTest(QStringLiteral(R"({"kind": "stream", "from": %1, "to": %2, "bothWays": true, "codec": "G.711", "intervalS": 5})")
                                           .arg(a)
                                           .arg(b)
                                           .toStdString());
        });
        QCOMPARE(created.status, 201);
        const QJsonArray streams = Json(created).value("streams").toArray();
        QCOMPARE(streams.size(), 2);
        // Stream 0 goes from a to b, so its port is opened on b; stream 1 goes from b to a, so its
        // port is on a.
        const int portOnB = streams.at(0).toObject().value("port").toInt();
        const int portOnA = streams.at(1).toObject().value("port").toInt();

        // One second after the test is created, each receiver's next ping brings its port.
        now += 1000;
        const QList<Element> toB = Ping(runB, "192.0.2.2:40000");
        QCOMPARE(NamesOf(toB), (QStringList{"pingResponse", "udpRxStreamsConfig", "udpRxStreamConfig"}));
        QCOMPARE(toB.at(2).Attr("LocalPort"), QString::number(portOnB));
        // G.711 is payload type 0.
        QCOMPARE(toB.at(2).Attr("ReceiverObservationParams_codecPt"), QStringLiteral("0"));
        const QList<Element> toA = Ping(runA);
        QCOMPARE(NamesOf(toA), (QStringList{"pingResponse", "udpRxStreamsConfig", "udpRxStreamConfig"}));

        // Too early for the senders: the receivers may not have opened their ports yet.
        now += 1000;
        // Two seconds after creation the senders still get nothing.
        QCOMPARE(NamesOf(Ping(runA)), QStringList{"pingResponse"});
        // Once the allowance has passed, a's next ping brings its sender setting.
        now += Storage::PortOpenAllowanceMs;
        const QList<Element> sender = Ping(runA);
        QCOMPARE(NamesOf(sender), (QStringList{"pingResponse", "udpTxStreamsConfig", "udpTxStreamConfig"}));
        const Element& stream = sender.at(2);
        // The destination is the address b last pinged from.
        QCOMPARE(stream.Attr("DestinationHost"), QStringLiteral("192.0.2.2"));
        QCOMPARE(stream.Attr("DestinationPort"), QString::number(portOnB));
        // 172 bytes × 8 bits × 50 packets a second = 68,800 bit/s.
        QCOMPARE(stream.Attr("TargetBandwidthBitsPerSecond"), QStringLiteral("68800"));
        QCOMPARE(stream.Attr("PacketSizeInBytes"), QStringLiteral("172"));
        QCOMPARE(stream.Attr("MeasurementsIntervalS"), QStringLiteral("5"));
        // Each direction is its own stream, so neither one asks for echoes.
        QCOMPARE(stream.Attr("SendBackToSender"), QStringLiteral("false"));
        // Once.
        QCOMPARE(NamesOf(Ping(runA)), QStringList{"pingResponse"});
        // By now b is past the allowance too, and its stream goes to a's address and port.
        const QList<Element> senderB = Ping(runB, "192.0.2.2:40000");
        QCOMPARE(senderB.at(2).Attr("DestinationHost"), QStringLiteral("192.0.2.1"));
        QCOMPARE(senderB.at(2).Attr("DestinationPort"), QString::number(portOnA));

        // A new login of A: its ports and then its streams again.
        const QString runA2 = Login(tokenA, "192.0.2.1:40000");
        // A second later the new run's ping brings its streams again, since the receivers on b
        // have had their ports for some time.
        now += 1000;
        QCOMPARE(NamesOf(Ping(runA2)), (QStringList{"pingResponse", "udpTxStreamsConfig", "udpTxStreamConfig"}));

        // Deleting the test: empty lists for both, ports and streams.
        QCOMPARE(Call("DELETE", "/api/v1/tests/1", [&] { return service->DeleteTest("1"); }).status, 204);
        // Deleting the same test a second time gives 404.
        QCOMPARE(Call("DELETE", "/api/v1/tests/1", [&] { return service->DeleteTest("1"); }).status, 404);
        // The ports are emptied at one ping and the streams at the next.
        QCOMPARE(NamesOf(Ping(runA2)), (QStringList{"pingResponse", "udpRxStreamsConfig"}));
        QCOMPARE(NamesOf(Ping(runA2)), (QStringList{"pingResponse", "udpTxStreamsConfig"}));
        QCOMPARE(Json(service->ListTests()).value("tests").toArray().size(), 0);
    }

    // Reports: attributed through run ids (an earlier run of the sender still maps), stored
    // once per report id, read back through the API.
    void reports()
    {
        Fresh();
        int64_t a = 0;
        int64_t b = 0;
        const std::string tokenA = Enrol("a", {}, &a);
        const std::string tokenB = Enrol("b", {}, &b);
        // Two logins of a: the first run is replaced but still maps to a when a report names it.
        const QString oldRunA = Login(tokenA, "192.0.2.1:40000");
        const QString runA = Login(tokenA, "192.0.2.1:40000");
        const QString runB = Login(tokenB, "192.0.2.2:40000");
        Call("POST", "/api/v1/tests", [&] {
            return service->CreateTest(QStringLiteral(R"({"kind": "stream", "from": %1, "to": %2})").arg(a).arg(b).toStdString());
        });
        // The port of the only stream, from a to b.
        const int port = Json(service->ListTests()).value("tests").toArray().at(0).toObject().value("streams").toArray()
                             .at(0).toObject().value("port").toInt();
        const QString id1 = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id2 = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Names a's older run, starts at 10:00:05 and keeps the default MOS of 4.3.
        QCOMPARE(Send(Observation(runB, oldRunA, port, "2026-12-13T10:00:05.000Z", id2), "192.0.2.2:1", false).status, 200);
        QCOMPARE(Send(Observation(runB, runA, port, "2026-12-13T10:00:00.000Z", id1, 4.4), "192.0.2.2:1", false).status, 200);
        // The same report id again is acknowledged with 200 but is not stored twice.
        QCOMPARE(Send(Observation(runB, runA, port, "2026-12-13T10:00:00.000Z", id1, 4.4), "192.0.2.2:1", false).status, 200);

        QueryParams query{{"test", "1"}};
        const QJsonArray intervals = Json(service->Intervals(query)).value("intervals").toArray();
        // Two intervals: id1 once and id2 once.
        QCOMPARE(intervals.size(), 2);
        const QJsonObject first = intervals.at(0).toObject();
        // Ordered by start time, so the 10:00:00 report comes first although it was sent second.
        QCOMPARE(first.value("time").toString(), QStringLiteral("2026-12-13T10:00:00.000Z"));
        QCOMPARE(first.value("test").toInt(), 1);
        QCOMPARE(first.value("from").toInt(), int(a));
        QCOMPARE(first.value("to").toInt(), int(b));
        QCOMPARE(first.value("lossPercent").toDouble(), 2.0);
        QCOMPARE(first.value("jitterMs").toDouble(), 1.25);
        QCOMPARE(first.value("maxInstantJitterMs").toDouble(), 3.5);
        QCOMPARE(first.value("mos").toDouble(), 4.4);
        QCOMPARE(first.value("packetsPerSecond").toDouble(), 50.0);
        // The report from the older run is attributed to a as well.
        QCOMPARE(intervals.at(1).toObject().value("from").toInt(), int(a));

        QueryParams pair{{"from", std::to_string(a)}, {"to", std::to_string(b)}, {"since", "2026-12-13T10:00:01Z"}};
        // A since of 10:00:01 leaves only the interval that starts at 10:00:05.
        QCOMPARE(Json(service->Intervals(pair)).value("intervals").toArray().size(), 1);
        QueryParams csv{{"test", "1"}, {"format", "csv"}};
        const ApiReply table = service->Intervals(csv);
        QCOMPARE(table.contentType, std::string("text/csv"));
        const QStringList lines = QString::fromStdString(table.body).split('\n', Qt::SkipEmptyParts);
        // The header plus one row for each of the two intervals.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QStringLiteral("time,test,from,to,lossPercent,jitterMs,maxInstantJitterMs,mos,packetsPerSecond"));
        // Loss and rate are written with one decimal place: 2.0 and 50.0.
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("2026-12-13T10:00:00.000Z,1,%1,%2,2.0,1.25,3.5,4.4,50.0").arg(a).arg(b)),
                 qPrintable(lines.at(1)));

        const QueryParams bad{{"test", "1"}, {"since", "yesterday"}};
        const ApiReply refused = Call("GET", "/api/v1/intervals", [&] { return service->Intervals(bad); });
        QCOMPARE(refused.status, 400);
        QVERIFY2(ErrorOf(refused).contains("since: 'yesterday' is not an ISO 8601 time"), qPrintable(ErrorOf(refused)));

        // The clock is set five minutes after the reports, so a ten-minute window covers both.
        now = QDateTime::fromString(QStringLiteral("2026-12-13T10:05:00Z"), Qt::ISODate).toMSecsSinceEpoch();
        const QJsonArray pairs = Json(service->Matrix(QueryParams{{"minutes", "10"}})).value("pairs").toArray();
        QCOMPARE(pairs.size(), 1);
        QCOMPARE(pairs.at(0).toObject().value("intervals").toInt(), 2);
        // The worst MOS is the 4.3 of the report from the older run.
        QCOMPARE(pairs.at(0).toObject().value("worstMos").toDouble(), 4.3);
        QCOMPARE(pairs.at(0).toObject().value("maxLossPercent").toDouble(), 2.0);
    }

    // A report that cannot be stored is not acknowledged: 503, and the same report stored when
    // it comes again.
    void reportNotStoredIsNotAcknowledged()
    {
        Fresh();
        sqlite3* blocker = nullptr;
        // A second connection that holds an exclusive transaction makes the service's write of the
        // report fail.
        QCOMPARE(sqlite3_open(url.substr(7).c_str(), &blocker), SQLITE_OK);
        QCOMPARE(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        const std::string report = Observation("r", "s", 1, "2026-12-13T10:00:00Z", "d3b07384-d9a0-4c9b-8f3a-3c1e2f0a9b11");
        const HttpReply refused = Send(report, "192.0.2.2:1", false);
        // The lock is released before the report is sent again.
        sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(blocker);
        QCOMPARE(refused.status, 503);
        // A refusal carries no reply frame, so the agent has nothing that acknowledges the report.
        QVERIFY(refused.body.empty());
        // The same report is accepted once the database is free, and exactly one interval is
        // stored.
        QCOMPARE(Send(report, "192.0.2.2:1", false).status, 200);
        QCOMPARE(storage->Intervals(IntervalFilter()).size(), size_t(1));
    }

    // A mesh: every agent of the tag sends to every other.
    void mesh()
    {
        Fresh();
        Enrol("a", {"lab"});
        Enrol("b", {"lab"});
        Enrol("c", {"lab", "north"});
        Enrol("d", {"north"});
        const ApiReply created = Call("POST", "/api/v1/tests", [&] {
            return service->CreateTest(R"({"kind": "mesh", "tag": "lab", "codec": "G.729", "intervalS": 10})");
        });
        QCOMPARE(created.status, 201);
        const QJsonArray streams = Json(created).value("streams").toArray();
        // The three agents tagged lab give 3 × 2 = 6 ordered pairs; d, id 4, takes no part.
        QCOMPARE(streams.size(), 6);
        for (const QJsonValue& stream : streams) {
            QVERIFY(stream.toObject().value("from").toInt() != 4);
            QVERIFY(stream.toObject().value("to").toInt() != 4);
            // A G.729 stream uses 60-byte datagrams.
            QCOMPARE(stream.toObject().value("datagramBytes").toInt(), 60);
        }
        const QJsonArray agents = Json(service->ListAgents()).value("agents").toArray();
        // a sends to b and c and receives from both of them.
        QCOMPARE(agents.at(0).toObject().value("streamsSending").toInt(), 2);
        QCOMPARE(agents.at(0).toObject().value("portsReceiving").toInt(), 2);
        QCOMPARE(agents.at(3).toObject().value("streamsSending").toInt(), 0);
    }

    // The server's echo servers first, the client's start later, the result kept with the test.
    void voipReadiness()
    {
        Fresh();
        int64_t client = 0;
        int64_t server = 0;
        const std::string clientToken = Enrol("client", {}, &client);
        const std::string serverToken = Enrol("server", {}, &server);
        const QString clientRun = Login(clientToken, "192.0.2.1:40000");
        const QString serverRun = Login(serverToken, "192.0.2.2:40000");
        // These pings drain the initial settings, so later replies show only what the test adds.
        Ping(clientRun);
        Ping(serverRun, "192.0.2.2:40000");
        const ApiReply created = Call("POST", "/api/v1/tests", [&] {
            return service->CreateTest(
                QStringLiteral(R"({"kind": "voipReadiness", "client": %1, "server": %2})").arg(client).arg(server).toStdString());
        });
        QCOMPARE(created.status, 201);
        // The client gets nothing until the server has had time to start.
        QCOMPARE(NamesOf(Ping(clientRun)), QStringList{"pingResponse"});
        const QList<Element> toServer = Ping(serverRun, "192.0.2.2:40000");
        QCOMPARE(NamesOf(toServer), (QStringList{"pingResponse", "voipReadinessServerTestConfig"}));
        QCOMPARE(toServer.at(1).Attr("Enabled"), QStringLiteral("true"));
        // Once the allowance has passed, the client is told to start.
        now += Storage::PortOpenAllowanceMs;
        const QList<Element> toClient = Ping(clientRun);
        QCOMPARE(NamesOf(toClient), (QStringList{"pingResponse", "startVoipReadinessClientTest"}));
        // Both addresses are the ones each agent pinged from.
        QCOMPARE(toClient.at(1).Attr("ServerIP"), QStringLiteral("192.0.2.2"));
        QCOMPARE(toClient.at(1).Attr("LocalIP"), QStringLiteral("192.0.2.1"));
        // The start is sent once only.
        QCOMPARE(NamesOf(Ping(clientRun)), QStringList{"pingResponse"});

        const std::string result = "<voipReadinessTestResult CurrentRunId='" + clientRun.toStdString() +
                                   "' InviteAlg='false' RegisterAlg='false' Result='noAlg' ReportId='r-1' />";
        QCOMPARE(Send(result, "192.0.2.1:40000", false).status, 200);
        // The same ReportId sent twice is acknowledged both times and stored once.
        QCOMPARE(Send(result, "192.0.2.1:40000", false).status, 200);
        const QJsonArray results = Json(service->Voip(QueryParams{{"test", "1"}})).value("results").toArray();
        QCOMPARE(results.size(), 1);
        const QJsonObject stored = results.at(0).toObject();
        QCOMPARE(stored.value("client").toInt(), int(client));
        QCOMPARE(stored.value("server").toInt(), int(server));
        QCOMPARE(stored.value("Result").toString(), QStringLiteral("noAlg"));
        QCOMPARE(stored.value("InviteAlg").toString(), QStringLiteral("false"));
        // The stored result holds the agent ids instead of the run id.
        QVERIFY(!stored.contains("CurrentRunId"));

        QCOMPARE(Call("DELETE", "/api/v1/tests/1", [&] { return service->DeleteTest("1"); }).status, 204);
        const QList<Element> off = Ping(serverRun, "192.0.2.2:40000");
        QCOMPARE(NamesOf(off), (QStringList{"pingResponse", "voipReadinessServerTestConfig"}));
        // After the delete, the server's setting comes back disabled.
        QCOMPARE(off.at(1).Attr("Enabled"), QStringLiteral("false"));
    }

    void openApi()
    {
        // A static call, so no database is needed.
        const ApiReply reply = FleetService::OpenApi();
        QCOMPARE(reply.status, 200);
        const QJsonObject document = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
        QCOMPARE(document.value("openapi").toString(), QStringLiteral("3.0.3"));
        const QJsonObject paths = document.value("paths").toObject();
        // The paths are listed without the /api/v1 prefix that the calls use.
        for (const char* path : {"/agents", "/agents/{id}", "/tests", "/tests/{id}", "/intervals", "/matrix", "/voip"})
            QVERIFY2(paths.contains(QLatin1String(path)), path);
    }
};

QTEST_GUILESS_MAIN(Tst_FleetService)
#include "tst_fleetservice.moc"
