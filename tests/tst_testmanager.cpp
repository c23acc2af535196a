// The stand-in test manager, run as a real process on loopback: sealed and plain frames in,
// response chunks out, the plan's accounts and signals, the request log, and its refusals.

#include "core/common.h"
#include "core/logging.h"
#include "manager/cryptoprocedures.h"
#include "manager/frames.h"

#include "testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtTest>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Due at 0 s for the planned-signals user: it must come back in the login reply right after
// pingResponse. plannedSignalsDeliveredOnceAtTheirTime looks for this exact text in the reply, so
// the server has to pass it on byte for byte, quotes and spacing included.
const char* const SchedRxSignal =
    "<udpRxStreamsConfig><udpRxStreamConfig LocalPort='40000' ReceiverObservationParams_codecPt='0' "
    "ReceiverObservationParams_jbMaxSizeMs='60' /></udpRxStreamsConfig>";
// Due SchedTxAfterS seconds after that user's login. It must come in the first reply of the run at
// or after that time, and in no later reply.
const char* const SchedTxSignal =
    "<udpTxStreamsConfig><udpTxStreamConfig DestinationHost='127.0.0.1' DestinationPort='40000' "
    "TargetBandwidthBitsPerSecond='64000' PacketSizeInBytes='200' /></udpTxStreamsConfig>";
// Seconds after login at which SchedTxSignal is due.
constexpr double SchedTxAfterS = 1.5;

// This password holds the single quote, the double quote, and the less-than, ampersand and
// greater-than signs. It only arrives intact if LoginPingText escapes every one of them and the
// server unescapes them. loginPing also checks that this exact text never reaches the log.
const char* const AlicePassword = "pa'ss<&>\"word";

// One plan for the shared server: users with and without agent entries, a token, a schedule,
// and one agent per kind of broken reply.
QByteArray SharedPlan()
{
    // The order of these entries matters: records name the matched entry by its index. loginPing
    // expects "agents[0]" for the user with an agent id and "agents[1]" for the same user's
    // fallback, and tokenLogin expects "agents[2]". Inserting an entry ahead of them changes those
    // expected names.
    QJsonArray agents{
        QJsonObject{{"userId", "alice"}, {"userDefinedAgentId", "lab-1"}, {"pingPeriodS", 7},
                    {"minimalGuiStatus", "alice lab 1"}},
        QJsonObject{{"userId", "alice"}, {"pingPeriodS", 9}, {"minimalGuiStatus", "alice, any agent"}},
        QJsonObject{{"token", "TOKEN42"}, {"pingPeriodS", 3}, {"minimalGuiStatus", "kiosk <&> 'agent'"}},
        QJsonObject{{"userId", "sched"},
                    {"signals", QJsonArray{QJsonObject{{"afterS", 0}, {"xml", SchedRxSignal}},
                                           QJsonObject{{"afterS", SchedTxAfterS}, {"xml", SchedTxSignal}}}}},
    };
    // Adds one entry per broken-reply kind, all for the same user and told apart by
    // userDefinedAgentId. brokenReplies logs in with the kind as its agent id, which picks the
    // matching entry. Each entry has two signals due at 0 s: the broken reply, and a plain XML
    // signal that the login reply carries instead.
    for (const char* kind : {"empty", "shortBody", "badLength", "badPadding", "brokenXml"}) {
        agents.append(QJsonObject{
            {"userId", "broken"},
            {"userDefinedAgentId", kind},
            {"signals", QJsonArray{QJsonObject{{"afterS", 0}, {"brokenReply", kind}},
                                   QJsonObject{{"afterS", 0}, {"xml", "<voipReadinessServerTestConfig Enabled='true' />"}}}}});
    }
    // Top-level defaults: users without an agent entry get pingPeriodS 30 and "default status".
    // The token account sits at index 4, which is why tokenLogin expects "accounts[4]".
    const QJsonObject plan{
        {"pingPeriodS", 30},
        {"minimalGuiStatus", "default status"},
        {"badLoginStatus", "Bad credentials, try again"},
        {"unknownRunStatus", "unknown run"},
        {"accounts", QJsonArray{QJsonObject{{"userId", "alice"}, {"password", AlicePassword}},
                                QJsonObject{{"userId", "bob"}, {"password", "bobpw"}},
                                QJsonObject{{"userId", "sched"}, {"password", "x"}},
                                QJsonObject{{"userId", "broken"}, {"password", "x"}},
                                QJsonObject{{"token", "TOKEN42"}}}},
        {"agents", agents},
    };
    // Serialized as indented JSON; initTestCase writes it to plan.json. logReopenedOnSighup,
    // printIntervals and endsCleanlyOnSignal start their own servers from the same file.
    return QJsonDocument(plan).toJson();
}

// Converts to std::string and passes the text to EscapeXml. LoginPingText, RunPingText,
// agentSignalsRecorded and printIntervals use it on values they place between single quotes.
std::string Esc(const QString& text)
{
    return EscapeXml(text.toStdString());
}

// The login ping as the agent sends it, values escaped.
std::string LoginPingText(const QString& userId, const QString& password, const QString& agentId,
                          const QString& token = QString())
{
    // Every caller-given value goes through Esc. The remaining attributes are fixed.
    // DelaysReportHtml is written already escaped, so loginPing can check that the server records
    // it unescaped as "<table></table>".
    return "<pingRequest UserId='" + Esc(userId) + "' Password='" + Esc(password) +
           "' AuthTokenForFileName='" + Esc(token) + "' UserDefinedAgentId='" + Esc(agentId) +
           "' CompiledAt='Dec 11 2026' LocalIpAddresses='192.0.2.7;198.51.100.3' OperatingSystem='todo' "
           "DelaysReportHtml='&lt;table&gt;&lt;/table&gt;' />";
}

// A run ping carries only the run id and an empty report. The server must find the run from
// CurrentRunId alone.
std::string RunPingText(const QString& runId)
{
    return "<pingRequest CurrentRunId='" + Esc(runId) + "' DelaysReportHtml='' />";
}

// The outcome of one raw HTTP exchange. status stays 0 whenever no HTTP/1.1 status line came back,
// and error then says why.
struct HttpResult
{
    // The three digits after "HTTP/1.1 "; 0 when the exchange failed.
    int status = 0;
    // Everything after the blank line that ends the header.
    QByteArray body;
    // Lowercased, trimmed value of the Content-Type field; empty when the response has none.
    QString contentType;
    // Set by RawRequest on socket or connect failures and on a response that is not HTTP/1.1.
    QString error;
};

// One child of the reply's root element: its name and its attributes, already unescaped by the XML
// reader.
struct Element
{
    // Local name, as QXmlStreamReader::name returns it.
    QString name;
    // Keyed by qualified name; each value is unescaped.
    QMap<QString, QString> attributes;
};

// A reply chunk opened and parsed; error is set when any step fails.
struct ReplyDocument
{
    // True when the body's first byte is nonzero. An empty body counts as plain.
    bool sealed = false;
    // The opened text, cut at its first zero byte.
    QByteArray text;
    QList<Element> elements; // the root's children, in order
    // Empty on success. Otherwise it holds DecodeResponseChunk's exception text, or the XML
    // reader's message prefixed with "no root element: " or "XML: ".
    QString error;

    // The child names in reply order. Tests compare them as lists, so the order of signals in a
    // reply is checked too.
    QStringList Names() const
    {
        QStringList names;
        for (const Element& element : elements)
            names.append(element.name);
        return names;
    }
};

// Opens a response chunk in two stages. DecodeResponseChunk's failures end the work with the
// exception text in error. Otherwise the text is read as XML, collecting the root's direct
// children. A later XML error still keeps the elements read before it.
ReplyDocument OpenReply(const QByteArray& body)
{
    ReplyDocument document;
    try {
        // Only the first byte is inspected here. Whether the chunk really opens is decided by
        // DecodeResponseChunk.
        document.sealed = !body.isEmpty() && body.at(0) != 0;
        // brokenReplies matches pieces of the message this call throws, such as "remainingSize >
        // 5" or "padding", so those texts are part of what the tests expect.
        const std::string text = DecodeResponseChunk(body);
        document.text = QByteArray(text.c_str()); // up to the first zero byte, as the agent reads it
    } catch (const std::exception& e) {
        document.error = QString::fromLatin1(e.what());
        return document;
    }
    // The root element's own name is not checked; only its children are collected.
    QXmlStreamReader reader(document.text);
    // Covers an empty text and text that is not XML. error gets the reader's message.
    if (!reader.readNextStartElement()) {
        document.error = QStringLiteral("no root element: ") + reader.errorString();
        return document;
    }
    // Each pass starts at the next child of the root. The loop stops when the root's end tag is
    // reached or the reader fails.
    while (reader.readNextStartElement()) {
        Element element;
        element.name = reader.name().toString();
        for (const QXmlStreamAttribute& attribute : reader.attributes())
            element.attributes.insert(attribute.qualifiedName().toString(), attribute.value().toString());
        document.elements.append(element);
        // Skips the child's own content and children, so only direct children of the root are
        // listed, never deeper elements.
        reader.skipCurrentElement();
    }
    // The brokenXml case relies on this: a cut document ends the loop with an error and yields
    // "XML: ...".
    if (reader.hasError())
        document.error = QStringLiteral("XML: ") + reader.errorString();
    return document;
}

// One request over a fresh connection, with plain blocking socket calls (safe on any thread):
// the request goes out whole, the response is read up to the end of the body that its
// Content-Length announces, or up to the server's close.
HttpResult RawRequest(quint16 port, const QByteArray& request)
{
    // A fresh result for each call: status 0, empty body, no error.
    HttpResult result;
    // Plain POSIX calls rather than Qt sockets. concurrentAgents calls this from many std::threads
    // at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    // A 10 s limit on every send and recv. A server that goes quiet ends the read loop with an
    // error instead of blocking the test. slowPeersDoNotHoldEveryThread counts on this when it
    // retries.
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Always the IPv4 loopback; only the port varies.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives an error result with status 0. The socket is closed before
    // returning.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result.error = QStringLiteral("connect: ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return result;
    }
    // Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a peer that has
    // closed produce an error return instead of SIGPIPE, which would end the test process.
    for (int sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.constData() + sent, static_cast<size_t>(request.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may answer and close before it has read everything
        sent += static_cast<int>(n);
    }
    // The accumulated response, headers and body together.
    QByteArray response;
    // Index of the blank line that ends the header; -1 until it has arrived.
    int headerEnd = -1;
    // -1 until a Content-Length field is seen. While it stays -1 the loop reads until the server
    // closes or the timeout.
    int bodyBytes = -1;
    // Stack buffer reused for each recv.
    char buffer[65536];
    // Stops once the whole body is in. With headerEnd 100 and Content-Length 20 it needs 100 + 4 +
    // 20 = 124 bytes.
    while (bodyBytes < 0 || response.size() < headerEnd + 4 + bodyBytes) {
        // 0 means the server closed; -1 means an error or the 10 s timeout. Either ends reading
        // with whatever arrived.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        // The new bytes are appended before searching, so a separator split across two reads is
        // still found.
        response.append(buffer, static_cast<int>(n));
        // Searched again after every read until the header is complete.
        headerEnd = response.indexOf("\r\n\r\n");
        // The fields are parsed only once, on the read that completes the header.
        if (headerEnd >= 0 && bodyBytes < 0) {
            // Cutting at headerEnd + 2 keeps the last field's CRLF. Lowercasing makes the field
            // names match in any case.
            const QByteArray header = response.left(headerEnd + 2).toLower();
            // The leading CRLF keeps this from matching inside another field's value, and it skips
            // the status line.
            const int field = header.indexOf("\r\ncontent-length:");
            // Without the field, bodyBytes stays -1 and reading goes on until close.
            if (field >= 0)
                bodyBytes = header.mid(field + 17, header.indexOf('\r', field + 2) - field - 17).trimmed().toInt();
            // Same scheme as above; 15 is the length of "\r\ncontent-type:".
            const int type = header.indexOf("\r\ncontent-type:");
            // pages checks that this starts with "text/html".
            if (type >= 0)
                result.contentType =
                    QString::fromLatin1(header.mid(type + 15, header.indexOf('\r', type + 2) - type - 15).trimmed());
        }
    }
    ::close(fd);
    // Requires a status line of exactly "HTTP/1.1 " and a complete header. Otherwise the first 200
    // bytes go into error for the failure message.
    if (!response.startsWith("HTTP/1.1 ") || headerEnd < 0) {
        // Covers connections closed before any byte and a non-HTTP response. Status stays 0.
        result.error = QStringLiteral("no HTTP response: ") + QString::fromLatin1(response.left(200));
        return result;
    }
    // Bytes 9 to 11 of "HTTP/1.1 200 OK" are "200".
    result.status = response.mid(9, 3).toInt();
    // Everything after the separator is taken, whether or not Content-Length was given.
    result.body = response.mid(headerEnd + 4);
    return result;
}

// Takes the port as a parameter, so threads and lambdas can use it without the fixture. It always
// sends an application/octet-stream POST with Connection: close.
HttpResult RawPost(quint16 port, const QByteArray& path, const QByteArray& body)
{
    // Connection: close makes the server end the connection after its reply.
    return RawRequest(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                             "Content-Type: application/octet-stream\r\nContent-Length: " +
                                QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

// A body in chunked transfer coding (RFC 9112 section 7.1), chunks of chunkBytes.
QByteArray Chunked(const QByteArray& body, int chunkBytes)
{
    // Each chunk is written as its size in hex, CRLF, the bytes and another CRLF. 20 bytes in
    // chunks of 7 give "7", "7" and "6", then the closing "0" chunk.
    QByteArray coded;
    // The last chunk may be shorter than chunkBytes; mid() returns only what is left.
    for (int at = 0; at < body.size(); at += chunkBytes) {
        const QByteArray chunk = body.mid(at, chunkBytes);
        // Lowercase hex without leading zeros: 65536 becomes "10000".
        coded += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    // A zero-size chunk and an empty trailer section end the coding.
    return coded + "0\r\n\r\n";
}

// A TCP socket connected to the server on loopback; -1 when that fails.
int ConnectedSocket(quint16 port)
{
    // Unlike RawRequest, no timeouts are set. The caller owns the descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The caller checks for -1; slowPeersDoNotHoldEveryThread verifies it for each peer.
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the half-made socket is closed before returning.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The input must not be empty, since its last byte is read and written.
QByteArray WithLastByteChanged(const std::string& bytes)
{
    // Copies the bytes, so the input string is left unchanged.
    QByteArray changed = QByteArray::fromStdString(bytes);
    // XOR with a nonzero constant always changes the byte, so the result always differs from the
    // input in exactly its last byte.
    changed[changed.size() - 1] = static_cast<char>(changed.at(changed.size() - 1) ^ 0x5a);
    return changed;
}

// A request frame around any payload bytes, with any length field.
QByteArray Frame(qint32 lengthField, char flag, const QByteArray& payload)
{
    // Builds a 4-byte little-endian length field, one flag byte, then the payload. The length is
    // never checked against the payload, so tests can send lying lengths. Frame(5, 0, "hello")
    // gives 10 bytes.
    QByteArray frame(4, '\0');
    // Writes into the four zero bytes already reserved at the front.
    qToLittleEndian<qint32>(lengthField, frame.data());
    // The tests use 0 for a plain payload and 1 for a sealed one.
    frame.append(flag);
    frame.append(payload);
    return frame;
}

} // namespace

// Shares one server process and one log file across the test functions. Each test notes
// RecordCount() before it acts, then waits with QTRY for its new record at that index. This works
// only while tests run one after another and the only requests are their own. Tests that need
// other settings start their own process on their own port.
class Tst_TestManager : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private:
    // Holds plan.json and log.jsonl for the whole run. It is removed when the fixture is
    // destroyed.
    QTemporaryDir dir;
    // The shared server, started in initTestCase and stopped in cleanupTestCase.
    QProcess server;
    // The port the shared server reported; 0 until it has started.
    quint16 port = 0;
    // The file that Records, RecordCount and LogText read.
    QString logPath;

    // Starts a testmanager on a free loopback port; false (with the reason) when it does not
    // come up.
    static bool StartServer(QProcess* process, const QStringList& arguments, quint16* actualPort, QString* error)
    {
        // TESTMANAGER_PATH is a build-time macro naming the server executable.
        process->setProgram(QStringLiteral(TESTMANAGER_PATH));
        // Port 0 lets the system pick a free port. The real port is read back from the first line
        // the server prints.
        process->setArguments(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} + arguments);
        process->start();
        // A missing or unstartable executable is reported through errorString.
        if (!process->waitForStarted(10000)) {
            *error = process->errorString();
            return false;
        }
        QByteArray firstLine;
        // Reads until a whole line has arrived, waiting up to 10 s for each piece.
        while (!firstLine.contains('\n') && process->waitForReadyRead(10000))
            firstLine += process->readLine();
        const QByteArray prefix = "listening on 127.0.0.1:";
        // Any other first line, or none, counts as a failed start. stderr is added to the reason.
        if (!firstLine.startsWith(prefix)) {
            *error = QStringLiteral("first line: ") + QString::fromLocal8Bit(firstLine) +
                     QStringLiteral(" stderr: ") + QString::fromLocal8Bit(process->readAllStandardError());
            return false;
        }
        *actualPort = static_cast<quint16>(firstLine.mid(prefix.size()).trimmed().toUInt());
        return *actualPort != 0;
    }

    // Writes the request by hand, so any method and path can be sent. A Content-Length is always
    // included, even 0 for an empty body.
    HttpResult Send(const QString& method, const QString& path, const QByteArray& body = QByteArray())
    {
        return RawRequest(port, method.toLatin1() + " " + path.toLatin1() +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                    "Content-Type: application/octet-stream\r\nContent-Length: " +
                                    QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    // BuildRequestFrame wraps the signal into a request frame, sealed or plain as asked. The frame
    // always goes to the agent endpoint.
    HttpResult PostSignal(const std::string& signal, bool seal)
    {
        return Send(QStringLiteral("POST"), QStringLiteral("/AgentManager.ashx"), BuildRequestFrame(signal, seal));
    }

    // Reads the whole log again on every call, so each call sees the records written so far. A
    // missing file gives an empty list.
    QList<QJsonObject> Records() const
    {
        QFile file(logPath);
        QList<QJsonObject> records;
        if (!file.open(QIODevice::ReadOnly))
            return records;
        // A line that is not JSON still counts, as an empty object, so indexes stay aligned with
        // the lines in the file.
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                records.append(QJsonDocument::fromJson(line).object());
        }
        return records;
    }

    // Reads and parses the whole log; tests poll it with QTRY until the server has written.
    int RecordCount() const { return Records().size(); }

    // Counts records with both the given kind and the given status.
    int RecordsOfKindAndStatus(const QString& kind, int status) const
    {
        int count = 0;
        for (const QJsonObject& record : Records())
            count += record.value("kind").toString() == kind && record.value("status").toInt() == status ? 1 : 0;
        return count;
    }

    // "status error" of every error record, with how often each came.
    QString ErrorSummary() const
    {
        // Groups error records by "status error". The QMap sorts them by that key. Forty timed-out
        // peers would show as "40x 408 request not received in time: header".
        QMap<QString, int> counts;
        for (const QJsonObject& record : Records()) {
            if (record.value("kind").toString() == QLatin1String("error"))
                ++counts[QString::number(record.value("status").toInt()) + QLatin1Char(' ') + record.value("error").toString()];
        }
        QStringList lines;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            lines << QStringLiteral("%1x %2").arg(it.value()).arg(it.key());
        return lines.join(QStringLiteral("; "));
    }

    // Raw bytes of the log, searched for secrets that must never appear in clear. An unreadable
    // file gives an empty array.
    QByteArray LogText() const
    {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Logs in and returns the run id from the reply, or an empty text.
    QString Login(const QString& userId, const QString& password, const QString& agentId = QString())
    {
        // Returns an empty run id for anything but a pingResponse first, such as a badLogin reply
        // or an unopenable body.
        const HttpResult result = PostSignal(LoginPingText(userId, password, agentId), true);
        const ReplyDocument reply = OpenReply(result.body);
        if (reply.elements.isEmpty() || reply.elements.first().name != QLatin1String("pingResponse"))
            return QString();
        // A missing attribute also yields an empty text.
        return reply.elements.first().attributes.value(QStringLiteral("CurrentRunId"));
    }

private slots:
    // Starts the shared server from a fresh plan and waits for its first record. Every other test
    // depends on this one.
    void initTestCase()
    {
        environment.Start();
        QVERIFY(dir.isValid());
        QFile plan(dir.filePath(QStringLiteral("plan.json")));
        QVERIFY(plan.open(QIODevice::WriteOnly));
        plan.write(SharedPlan());
        // Closed before the server starts, so the whole plan is on disk when the server reads it.
        plan.close();
        logPath = dir.filePath(QStringLiteral("log.jsonl"));
        QString error;
        QVERIFY2(StartServer(&server, {QStringLiteral("--plan"), plan.fileName(), QStringLiteral("--log"), logPath},
                             &port, &error),
                 qPrintable(error));
        // The log is written by another process; QTRY polls until the start record is there.
        QTRY_VERIFY(RecordCount() >= 1);
        const QJsonObject start = Records().first();
        QCOMPARE(start.value("kind").toString(), QStringLiteral("start"));
        // The start record must name the same port that the stdout line reported.
        QCOMPARE(start.value("listen").toString(), QStringLiteral("127.0.0.1:%1").arg(port));
    }

    // QProcess::terminate sends SIGTERM on Unix. The server must then end normally with code 0 and
    // nothing on stderr.
    void cleanupTestCase()
    {
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
        const QByteArray stderrText = server.readAllStandardError();
        QVERIFY2(stderrText.isEmpty(), stderrText.constData());
        // Every line of the whole run, the concurrent requests' too, is one whole object.
        const QList<QByteArray> lines = LogText().trimmed().split('\n');
        // Checks every line, so a record torn by concurrent requests earlier in the run fails
        // here.
        for (const QByteArray& line : lines)
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
        // The stop record must be the very last line.
        QCOMPARE(QJsonDocument::fromJson(lines.last()).object().value("kind").toString(), QStringLiteral("stop"));
    }

    // The agent column is the plan entry the record must name. It is empty for a user with no
    // agent entry, who gets the plan's top-level defaults.
    void loginPing_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("agentId");
        QTest::addColumn<int>("pingPeriodS");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("agent");
        QTest::newRow("agent id picks its own entry; password full of markup")
            << "alice" << AlicePassword << "lab-1" << 7 << "alice lab 1" << "agents[0]";
        QTest::newRow("another agent id falls back to the user's entry")
            << "alice" << AlicePassword << "lab-2 <&>" << 9 << "alice, any agent" << "agents[1]";
        QTest::newRow("user without an agent entry gets the defaults")
            << "bob" << "bobpw" << "" << 30 << "default status" << "";
    }
    void loginPing()
    {
        QFETCH(QString, userId);
        QFETCH(QString, password);
        QFETCH(QString, agentId);
        QFETCH(int, pingPeriodS);
        QFETCH(QString, status);
        QFETCH(QString, agent);

        // The new record is expected at this index.
        const int before = RecordCount();
        const HttpResult result = PostSignal(LoginPingText(userId, password, agentId), true);
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(result.status, 200);
        const ReplyDocument reply = OpenReply(result.body);
        QVERIFY2(reply.error.isEmpty(), qPrintable(reply.error));
        // Login replies must be sealed, judged by the chunk's first byte.
        QVERIFY(reply.sealed);
        QCOMPARE(reply.Names(), QStringList{QStringLiteral("pingResponse")});
        const QString runId = reply.elements.first().attributes.value(QStringLiteral("CurrentRunId"));
        // Must parse as a UUID and survive a round trip without braces. That rules out braces and
        // uppercase hex.
        QVERIFY2(!QUuid(runId).isNull(), qPrintable(runId));
        QCOMPARE(QUuid(runId).toString(QUuid::WithoutBraces), runId);
        QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("PingPeriodS")), QString::number(pingPeriodS));
        QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("MinimalGuiStatus")), status);

        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), QStringLiteral("loginPing"));
        QCOMPARE(record.value("endpoint").toString(), QStringLiteral("/AgentManager.ashx"));
        QCOMPARE(record.value("sealed").toBool(), true);
        QCOMPARE(record.value("userId").toString(), userId);
        QCOMPARE(record.value("userDefinedAgentId").toString(), agentId);
        QCOMPARE(record.value("runId").toString(), runId);
        QCOMPARE(record.value("agent").toString(), agent);
        QCOMPARE(record.value("status").toInt(), 200);
        const QJsonObject attributes = record.value("attributes").toObject();
        QCOMPARE(attributes.value("UserId").toString(), userId);
        QCOMPARE(attributes.value("LocalIpAddresses").toString(), QStringLiteral("192.0.2.7;198.51.100.3"));
        QCOMPARE(attributes.value("DelaysReportHtml").toString(), QStringLiteral("<table></table>"));
        // The recorded attributes keep the password's name but not its value.
        QCOMPARE(attributes.value("Password").toString(), QStringLiteral("***"));
        // Searches the whole log for the raw UTF-8 of the password, not only this record.
        QVERIFY2(!LogText().contains(password.toUtf8()), "the password never reaches the log");
        const QJsonObject answer = record.value("answer").toObject();
        QCOMPARE(answer.value("runId").toString(), runId);
        QCOMPARE(answer.value("pingPeriodS").toInt(), pingPeriodS);
        QCOMPARE(answer.value("minimalGuiStatus").toString(), status);
        // A plain login carries no planned signals, so the answer lists only the pingResponse.
        QCOMPARE(answer.value("signals").toArray(), QJsonArray{QStringLiteral("pingResponse")});
    }

    // Two logins with the same credentials must get different run ids. Each id must then still be
    // known to run pings.
    void eachLoginStartsItsOwnRun()
    {
        const QString first = Login(QStringLiteral("bob"), QStringLiteral("bobpw"));
        const QString second = Login(QStringLiteral("bob"), QStringLiteral("bobpw"));
        QVERIFY(!first.isEmpty());
        QVERIFY(!second.isEmpty());
        QVERIFY(first != second);
        for (const QString& runId : {first, second}) {
            const ReplyDocument reply = OpenReply(PostSignal(RunPingText(runId), true).body);
            QVERIFY2(reply.error.isEmpty(), qPrintable(reply.error));
            QCOMPARE(reply.elements.value(0).attributes.value(QStringLiteral("CurrentRunId")), runId);
        }
    }

    // The reason column is the text the log gives for the refusal. The "token of another case" row
    // shows that token matching tells upper from lower case.
    void badLogin_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong password") << "alice" << "pa'ss" << "" << "wrong password";
        QTest::newRow("password of another user") << "alice" << "bobpw" << "" << "wrong password";
        QTest::newRow("unknown user") << "carol" << "x" << "" << "unknown user id";
        QTest::newRow("unknown token") << "" << "" << "NOPE" << "unknown token";
        QTest::newRow("token of another case") << "" << "" << "token42" << "unknown token";
        QTest::newRow("empty credentials") << "" << "" << "" << "no credentials";
    }
    void badLogin()
    {
        QFETCH(QString, userId);
        QFETCH(QString, password);
        QFETCH(QString, token);
        QFETCH(QString, reason);

        const int before = RecordCount();
        // The token goes into AuthTokenForFileName; the agent id stays empty.
        const HttpResult result = PostSignal(LoginPingText(userId, password, QString(), token), true);
        // A refused login still gets HTTP 200, with badLogin as its only signal.
        QCOMPARE(result.status, 200);
        const ReplyDocument reply = OpenReply(result.body);
        QVERIFY2(reply.error.isEmpty(), qPrintable(reply.error));
        QCOMPARE(reply.Names(), QStringList{QStringLiteral("badLogin")});
        QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("MinimalGuiStatus")),
                 QStringLiteral("Bad credentials, try again"));

        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), QStringLiteral("loginPing"));
        // A refused login opens no run, so its record has no runId field at all.
        QVERIFY(!record.contains("runId"));
        QCOMPARE(record.value("answer").toObject().value("signals").toArray(), QJsonArray{QStringLiteral("badLogin")});
        QCOMPARE(record.value("answer").toObject().value("reason").toString(), reason);
    }

    // Logs in by token alone, then runs a run ping and a login with a token the plan lacks. It
    // checks the hash shown for each and that neither token appears in clear.
    void tokenLogin()
    {
        const int before = RecordCount();
        const ReplyDocument reply =
            OpenReply(PostSignal(LoginPingText(QString(), QString(), QString(), QStringLiteral("TOKEN42")), true).body);
        QVERIFY2(reply.error.isEmpty(), qPrintable(reply.error));
        QCOMPARE(reply.Names(), QStringList{QStringLiteral("pingResponse")});
        const QString runId = reply.elements.first().attributes.value(QStringLiteral("CurrentRunId"));
        QVERIFY(!QUuid(runId).isNull());
        QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("PingPeriodS")), QStringLiteral("3"));
        QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("MinimalGuiStatus")),
                 QStringLiteral("kiosk <&> 'agent'"));
        QTRY_COMPARE(RecordCount(), before + 1);
        // The token is a credential: records show a short keyed hash of it, the same in every
        // record of this server, and name the account it matched.
        const QJsonObject login = Records().at(before);
        const QString shownToken = login.value("token").toString();
        // '#' followed by exactly eight lowercase hex digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^#[0-9a-f]{8}$")).match(shownToken).hasMatch(),
                 qPrintable(shownToken));
        // The attribute in the record is replaced by the same hash, not by the token.
        QCOMPARE(login.value("attributes").toObject().value("AuthTokenForFileName").toString(), shownToken);
        QCOMPARE(login.value("account").toString(), QStringLiteral("accounts[4]"));
        QCOMPARE(login.value("agent").toString(), QStringLiteral("agents[2]"));

        // Its run pings are recorded under the token.
        const ReplyDocument runReply = OpenReply(PostSignal(RunPingText(runId), true).body);
        QCOMPARE(runReply.elements.value(0).attributes.value(QStringLiteral("CurrentRunId")), runId);
        QTRY_COMPARE(RecordCount(), before + 2);
        QCOMPARE(Records().at(before + 1).value("kind").toString(), QStringLiteral("runPing"));
        QCOMPARE(Records().at(before + 1).value("token").toString(), shownToken);
        QCOMPARE(Records().at(before + 1).value("account").toString(), QStringLiteral("accounts[4]"));

        // Another token is shown differently; neither appears in the log in clear.
        PostSignal(LoginPingText(QString(), QString(), QString(), QStringLiteral("TOKEN43")), true);
        QTRY_COMPARE(RecordCount(), before + 3);
        const QString otherShown = Records().at(before + 2).value("token").toString();
        // A different token must give a different hash.
        QVERIFY2(otherShown.startsWith(QLatin1Char('#')) && otherShown != shownToken, qPrintable(otherShown));
        QVERIFY(!LogText().contains("TOKEN42"));
        QVERIFY(!LogText().contains("TOKEN43"));
    }

    // The agent entry sets period 7 and its own status, and each run ping must repeat them. Three
    // pings in a row check that the run does not change.
    void runPingRepeatsRunId()
    {
        const QString runId = Login(QStringLiteral("alice"), QString::fromLatin1(AlicePassword), QStringLiteral("lab-1"));
        QVERIFY(!runId.isEmpty());
        for (int i = 0; i < 3; ++i) {
            const int before = RecordCount();
            const ReplyDocument reply = OpenReply(PostSignal(RunPingText(runId), true).body);
            QVERIFY2(reply.error.isEmpty(), qPrintable(reply.error));
            QCOMPARE(reply.Names(), QStringList{QStringLiteral("pingResponse")});
            QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("CurrentRunId")), runId);
            QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("PingPeriodS")), QStringLiteral("7"));
            QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("MinimalGuiStatus")),
                     QStringLiteral("alice lab 1"));
            QTRY_COMPARE(RecordCount(), before + 1);
            const QJsonObject record = Records().at(before);
            QCOMPARE(record.value("kind").toString(), QStringLiteral("runPing"));
            QCOMPARE(record.value("runId").toString(), runId);
            QCOMPARE(record.value("userId").toString(), QStringLiteral("alice"));
            QCOMPARE(record.value("userDefinedAgentId").toString(), QStringLiteral("lab-1"));
            QCOMPARE(record.value("answer").toObject().value("runId").toString(), runId);
        }
    }

    // Covers an id the server never issued, an empty id, and one full of markup. The last checks
    // escaping into the attribute and unescaped storage in the record.
    void unknownRunGoesBackToLogin_data()
    {
        QTest::addColumn<QString>("runId");
        QTest::newRow("a UUID the server never gave") << QUuid::createUuid().toString(QUuid::WithoutBraces);
        QTest::newRow("empty run id") << "";
        QTest::newRow("run id full of markup") << "<&>'\"";
    }
    void unknownRunGoesBackToLogin()
    {
        QFETCH(QString, runId);
        const int before = RecordCount();
        const ReplyDocument reply = OpenReply(PostSignal(RunPingText(runId), true).body);
        QVERIFY2(reply.error.isEmpty(), qPrintable(reply.error));
        QCOMPARE(reply.Names(), QStringList{QStringLiteral("pingResponse")});
        // The attribute is present but empty: an agent that gets this must log in again.
        QVERIFY(reply.elements.first().attributes.contains(QStringLiteral("CurrentRunId")));
        QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("CurrentRunId")), QString());
        QCOMPARE(reply.elements.first().attributes.value(QStringLiteral("MinimalGuiStatus")), QStringLiteral("unknown run"));
        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), QStringLiteral("runPing"));
        QCOMPARE(record.value("runId").toString(), runId);
        QCOMPARE(record.value("answer").toObject().value("unknownRun").toBool(), true);
        // The answer's runId is empty, while the record keeps the run id that was sent.
        QCOMPARE(record.value("answer").toObject().value("runId").toString(), QString());
    }

    // The plan's signals go out verbatim, once each, in the first reply at or after their
    // time: the one due at 0 s with the login reply (after the pingResponse, so that the agent
    // has its run id when it handles them), the later one with whichever request of that run
    // comes first once it is due.
    void plannedSignalsDeliveredOnceAtTheirTime_data()
    {
        // The later signal must come with the run's next request of either kind: a run ping, or a
        // plain observation report naming the run.
        QTest::addColumn<bool>("byObservation");
        QTest::newRow("run pings") << false;
        QTest::newRow("udpRxObservation reports of the run") << true;
    }
    void plannedSignalsDeliveredOnceAtTheirTime()
    {
        QFETCH(bool, byObservation);

        // Started before the login is sent, so it reads at least as long as the server's own time
        // since login. A delivery the server makes at or after 1.5 s therefore always reads 1500
        // ms or more here.
        QElapsedTimer sinceLogin;
        sinceLogin.start();
        const HttpResult loginResult = PostSignal(LoginPingText(QStringLiteral("sched"), QStringLiteral("x"), QString()), true);
        const ReplyDocument login = OpenReply(loginResult.body);
        QVERIFY2(login.error.isEmpty(), qPrintable(login.error));
        // The signal due at 0 s follows the pingResponse in the same reply.
        QCOMPARE(login.Names(), (QStringList{QStringLiteral("pingResponse"), QStringLiteral("udpRxStreamsConfig")}));
        QVERIFY2(login.text.contains(SchedRxSignal), login.text.constData());
        const QString runId = login.elements.first().attributes.value(QStringLiteral("CurrentRunId"));

        // Plain, not sealed. DestinationAgentRunId ties it to the run.
        const std::string observation =
            "<udpRxObservation DestinationAgentRunId='" + runId.toStdString() +
            "' SourceAgentRunId='' ActualBitsPerSecond='64000.000000' ActualPacketsPerSecond='40.000000' "
            "DestinationIp='127.0.0.1' DestinationPort='40000' ThisObservationDurationMs='5000' "
            "MaxInstantJitterMs='0.100000' MaxRfc3550JitterMs='0.050000' PacketLoss='0.000000' "
            "G107MOS='4.400000' SourceIp='127.0.0.1' SourcePort='50000' StartTimeClientSideLocal='12:00:00' />";
        // Counts replies that came without the later signal.
        int requestsBeforeSignal = 0;
        // Elapsed ms at the reply carrying the signal; -1 until then.
        qint64 deliveredAtMs = -1;
        // The first problem seen; a nonempty value ends the polling loop.
        QString failure;
        // Each call sends one request and checks its reply. It returns true once the later signal
        // has come.
        const auto requestOnce = [&]() {
            if (deliveredAtMs >= 0)
                return true; // QTRY_VERIFY evaluates its expression once more after success
            const ReplyDocument reply =
                OpenReply(byObservation ? PostSignal(observation, false).body : PostSignal(RunPingText(runId), true).body);
            const qint64 elapsedMs = sinceLogin.elapsed();
            if (!reply.error.isEmpty())
                failure = reply.error;
            // The signal due at 0 s went out with the login and must never come again.
            if (reply.Names().contains(QStringLiteral("udpRxStreamsConfig")))
                failure = QStringLiteral("the login's signal came again");
            // Before the due time every reply lacks the signal; each one is counted.
            if (!reply.Names().contains(QStringLiteral("udpTxStreamsConfig"))) {
                ++requestsBeforeSignal;
                return false;
            }
            // Delivered, but not byte for byte as the plan gives it.
            if (!reply.text.contains(SchedTxSignal))
                failure = QStringLiteral("not verbatim: ") + QString::fromUtf8(reply.text);
            deliveredAtMs = elapsedMs;
            return true;
        };
        // QTRY calls the lambda again every few milliseconds, so requests go out in a tight loop
        // for up to 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(requestOnce() || !failure.isEmpty(), 10000);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // At least one reply without the signal proves it was not handed out at the first chance
        // after login.
        QVERIFY2(requestsBeforeSignal > 0, "the request right after login came before the signal's time");
        QVERIFY2(deliveredAtMs >= SchedTxAfterS * 1000, qPrintable(QString::number(deliveredAtMs)));
        // The last record is the request that carried the signal, since nothing else is sent
        // meanwhile.
        QTRY_VERIFY(!Records().isEmpty());
        const QJsonObject record = Records().last();
        QCOMPARE(record.value("kind").toString(),
                 byObservation ? QStringLiteral("udpRxObservation") : QStringLiteral("runPing"));
        QCOMPARE(record.value("runId").toString(), runId);
        QCOMPARE(record.value("userId").toString(), QStringLiteral("sched"));
        // delivered lists only the signal due at 1.5 s; the one due at 0 s went with the login.
        QCOMPARE(record.value("answer").toObject().value("delivered").toArray(),
                 QJsonArray{QStringLiteral("udpTxStreamsConfig")});

        // Delivered once: later replies of the run hold the run's answer only.
        for (int i = 0; i < 2; ++i) {
            const ReplyDocument later = OpenReply(PostSignal(RunPingText(runId), true).body);
            QCOMPARE(later.Names(), QStringList{QStringLiteral("pingResponse")});
        }
    }

    // A broken reply replaces one reply of the run, never the login's; the next reply is whole.
    void brokenReplies_data()
    {
        // The error column is a substring of what OpenReply reports for that kind.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty body") << "empty" << "remainingSize > 5";
        QTest::newRow("shorter than the chunk header") << "shortBody" << "remainingSize > 5";
        QTest::newRow("length beyond the body") << "badLength" << "remainingSize >= chunkDataSize";
        QTest::newRow("bad padding") << "badPadding" << "padding";
        QTest::newRow("XML cut short") << "brokenXml" << "XML: ";
    }
    void brokenReplies()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);

        // The kind as agent id picks the plan entry for that kind of broken reply.
        const ReplyDocument login =
            OpenReply(PostSignal(LoginPingText(QStringLiteral("broken"), QStringLiteral("x"), kind), true).body);
        QVERIFY2(login.error.isEmpty(), qPrintable(login.error));
        // The login reply is whole: the broken reply is held back and the plain signal due at 0 s
        // comes instead.
        QCOMPARE(login.Names(), (QStringList{QStringLiteral("pingResponse"), QStringLiteral("voipReadinessServerTestConfig")}));
        const QString runId = login.elements.first().attributes.value(QStringLiteral("CurrentRunId"));

        const int before = RecordCount();
        // The first run ping after login gets the broken reply, still with HTTP 200.
        const HttpResult brokenResult = PostSignal(RunPingText(runId), true);
        QCOMPARE(brokenResult.status, 200);
        const ReplyDocument broken = OpenReply(brokenResult.body);
        QVERIFY2(broken.error.contains(error), qPrintable(broken.error));
        QTRY_COMPARE(RecordCount(), before + 1);
        // The record names which kind of broken reply was sent.
        QCOMPARE(Records().at(before).value("answer").toObject().value("brokenReply").toString(), kind);

        // The next reply is whole and still carries the same run.
        const ReplyDocument next = OpenReply(PostSignal(RunPingText(runId), true).body);
        QVERIFY2(next.error.isEmpty(), qPrintable(next.error));
        QCOMPARE(next.Names(), QStringList{QStringLiteral("pingResponse")});
        QCOMPARE(next.elements.first().attributes.value(QStringLiteral("CurrentRunId")), runId);
    }

    // Reports and unknown signals: every attribute recorded (unescaped), an empty document in
    // reply, and the run found by its run id.
    void agentSignalsRecorded_data()
    {
        // The element's name; the last row uses a name the server does not know.
        QTest::addColumn<QString>("name");
        // Which attribute carries the run id differs by signal kind.
        QTest::addColumn<QString>("runIdAttribute");
        // Name and value pairs, flattened: even indexes are names, odd ones values.
        QTest::addColumn<QStringList>("otherAttributes");
        QTest::newRow("udpRxObservation")
            << "udpRxObservation" << "DestinationAgentRunId"
            << QStringList{"SourceAgentRunId", "", "ActualBitsPerSecond", "64000.000000", "ActualPacketsPerSecond",
                           "40.000000", "DestinationIp", "127.0.0.1", "DestinationPort", "40000",
                           "ThisObservationDurationMs", "5000", "MaxInstantJitterMs", "1.250000", "MaxRfc3550JitterMs",
                           "0.500000", "PacketLoss", "0.010000", "G107MOS", "4.100000", "SourceIp", "192.0.2.7",
                           "SourcePort", "50000", "StartTimeClientSideLocal", "2026-12-11 12:00:00"};
        QTest::newRow("voipReadinessTestResult, completed")
            << "voipReadinessTestResult" << "CurrentRunId"
            << QStringList{"SipAlgIsPresent_UdpInvite5060", "false", "SipAlgIsPresent_UdpInvite5062", "true",
                           "SipAlgIsPresent_UdpRegister5060", "false", "SipAlgIsPresent_UdpRegister5062", "false",
                           "Result", "Test completed"};
        QTest::newRow("voipReadinessTestResult, no connection")
            << "voipReadinessTestResult" << "CurrentRunId"
            << QStringList{"Result", "No connection to server, 2/4 packets received in response from port(s) 5060 "};
        QTest::newRow("a signal the server does not know, with markup in a value")
            << "somethingNew" << "CurrentRunId" << QStringList{"Text", "a < b & 'c' > \"d\""};
    }
    void agentSignalsRecorded()
    {
        QFETCH(QString, name);
        QFETCH(QString, runIdAttribute);
        QFETCH(QStringList, otherAttributes);

        // A fresh run for every row, so the record can be tied to it.
        const QString runId = Login(QStringLiteral("bob"), QStringLiteral("bobpw"));
        QVERIFY(!runId.isEmpty());
        // The expected record holds every attribute sent, run id included, with values unescaped.
        QJsonObject expected{{runIdAttribute, runId}};
        std::string signal = "<" + name.toStdString() + " " + runIdAttribute.toStdString() + "='" + Esc(runId) + "'";
        // Walks the list in pairs; a trailing name without a value would be skipped.
        for (int i = 0; i + 1 < otherAttributes.size(); i += 2) {
            signal += " " + otherAttributes.at(i).toStdString() + "='" + Esc(otherAttributes.at(i + 1)) + "'";
            expected.insert(otherAttributes.at(i), otherAttributes.at(i + 1));
        }
        signal += " />";

        const int before = RecordCount();
        // Reports are sent plain, unlike pings.
        const HttpResult result = PostSignal(signal, false);
        QCOMPARE(result.status, 200);
        const ReplyDocument reply = OpenReply(result.body);
        QVERIFY2(reply.error.isEmpty(), qPrintable(reply.error));
        // The exact reply text for reports and unknown signals alike.
        QCOMPARE(reply.text, QByteArray("<response />"));
        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), name);
        QCOMPARE(record.value("signal").toString(), name);
        QCOMPARE(record.value("sealed").toBool(), false);
        // An exact match: the server may neither add nor drop attributes.
        QCOMPARE(record.value("attributes").toObject(), expected);
        QCOMPARE(record.value("runId").toString(), runId);
        QCOMPARE(record.value("userId").toString(), QStringLiteral("bob"));
    }

    // Each body is posted to the usage endpoint as it is, without a request frame. text is what
    // the record must hold.
    void usageTexts_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        // E1 of "<uxTracking>starting</uxTracking>", computed with an independent AES
        // implementation.
        QTest::newRow("starting, known ciphertext")
            << QByteArray::fromHex("982e7cbc14029268ea68aefea50bf8bf42cf7eb2c8a1733e3c3777c21eab31be"
                                   "9e8eb71054b31c705735662dfa2f0acc")
            << "starting";
        // The markup is escaped inside the element; the record must hold it unescaped.
        QTest::newRow("stream note with escaped markup")
            << QByteArray::fromStdString(E1("<uxTracking>started UDP TX stream. destinationAddress = a&amp;b&lt;c"
                                            "</uxTracking>"))
            << "started UDP TX stream. destinationAddress = a&b<c";
    }
    void usageTexts()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        const int before = RecordCount();
        // Sent as a bare body, not through PostSignal.
        const HttpResult result = Send(QStringLiteral("POST"), QStringLiteral("/UxTracker.ashx"), body);
        QCOMPARE(result.status, 200);
        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), QStringLiteral("uxTracking"));
        QCOMPARE(record.value("endpoint").toString(), QStringLiteral("/UxTracker.ashx"));
        QCOMPARE(record.value("text").toString(), text);
    }

    // Feedback arrives as plain XML without a frame. The record splits it into the root's
    // attributes and the texts of its child elements, all unescaped.
    void feedbackRecorded()
    {
        const QByteArray body =
            "<feedback rating='very good' email='me@example.com'><whatYouLike>fast &amp; small</whatYouLike>"
            "<whatNeedsToBeImproved>it&apos;s &lt;grey&gt;</whatNeedsToBeImproved></feedback>";
        const int before = RecordCount();
        QCOMPARE(Send(QStringLiteral("POST"), QStringLiteral("/FeedbackHandler.ashx"), body).status, 200);
        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), QStringLiteral("feedback"));
        QCOMPARE(record.value("attributes").toObject(),
                 (QJsonObject{{"rating", "very good"}, {"email", "me@example.com"}}));
        QCOMPARE(record.value("texts").toObject(),
                 (QJsonObject{{"whatYouLike", "fast & small"}, {"whatNeedsToBeImproved", "it's <grey>"}}));
    }

    // Whatever cannot be opened or parsed gets HTTP 400 and an error record; the server goes on.
    void malformedRequests_data()
    {
        // The endpoint each body goes to; the rows cover all three.
        QTest::addColumn<QString>("endpoint");
        // The raw body posted.
        QTest::addColumn<QByteArray>("body");
        // A substring that both the HTTP body and the record's error must contain.
        QTest::addColumn<QString>("error");
        const QString agentManager = QStringLiteral("/AgentManager.ashx");
        const QString uxTracker = QStringLiteral("/UxTracker.ashx");
        const QString feedback = QStringLiteral("/FeedbackHandler.ashx");
        // A sealed login payload, used whole as the basis for the changed-last-byte row.
        const std::string sealedLogin = E2(WrapSignal(LoginPingText("bob", "bobpw", "")));

        // Both short frames fail before the length field is even read.
        QTest::newRow("frame: empty body") << agentManager << QByteArray() << "shorter than its 5-byte header";
        QTest::newRow("frame: 3 bytes") << agentManager << QByteArray("\x05\x00\x00", 3) << "shorter than its 5-byte header";
        // The length field claims 100 bytes but only 10 follow.
        QTest::newRow("frame: length beyond the body")
            << agentManager << Frame(100, 0, "<request/>") << "length field";
        // Lengths below zero are refused like lengths that are too long.
        QTest::newRow("frame: negative length") << agentManager << Frame(-1, 0, "<request/>") << "length field";
        // The length field is right; only the last payload byte differs, and that alone must stop
        // the payload from opening.
        QTest::newRow("frame: sealed payload with a changed last byte")
            << agentManager << Frame(static_cast<qint32>(sealedLogin.size()), 1, WithLastByteChanged(sealedLogin))
            << "cannot open the sealed payload";
        QTest::newRow("frame: sealed payload of 15 bytes")
            << agentManager << Frame(15, 1, QByteArray(15, 'x')) << "cannot open the sealed payload";
        // 32 is exactly the payload's length, so only the flag is wrong: plain XML marked as
        // sealed.
        QTest::newRow("frame: sealed flag on a plain payload")
            << agentManager << Frame(32, 1, QByteArray("<request><pingRequest/></request")) << "cannot open the sealed payload";
        // BuildRequestFrame produces a correct frame, so the failure lies in the XML alone.
        QTest::newRow("xml: cut short")
            << agentManager << BuildRequestFrame("<pingRequest UserId='a'", false) << "not well-formed XML";
        QTest::newRow("xml: unescaped ampersand in a value")
            << agentManager << BuildRequestFrame("<pingRequest UserId='a&b' />", false) << "not well-formed XML";
        // Frame(5, 0, "hello"): a correct frame whose payload is no XML at all.
        QTest::newRow("xml: plain text") << agentManager << Frame(5, 0, "hello") << "not well-formed XML";
        // An empty signal gives a request element with no child.
        QTest::newRow("xml: request without a signal") << agentManager << BuildRequestFrame("", false) << "holds no signal";
        // 29 is the payload's exact length. The XML is fine but its root is not request.
        QTest::newRow("xml: other root element")
            << agentManager << Frame(29, 0, "<reply><pingRequest/></reply>") << "not <request>";
        // The usage endpoint expects a sealed body; empty, short, changed or plain bodies all fail
        // to open.
        QTest::newRow("usage: empty body") << uxTracker << QByteArray() << "cannot open the sealed body";
        QTest::newRow("usage: 15 bytes") << uxTracker << QByteArray(15, 'x') << "cannot open the sealed body";
        QTest::newRow("usage: changed last byte")
            << uxTracker << WithLastByteChanged(E1("<uxTracking>starting</uxTracking>")) << "cannot open the sealed body";
        QTest::newRow("usage: plain text") << uxTracker << QByteArray("<uxTracking>starting</uxTracking>")
                                           << "cannot open the sealed body";
        // Opens, but its root is not uxTracking.
        QTest::newRow("usage: other root element")
            << uxTracker << QByteArray::fromStdString(E1("<usage>starting</usage>")) << "not <uxTracking>";
        // Opens, but an unescaped less-than sign breaks the XML.
        QTest::newRow("usage: unescaped markup")
            << uxTracker << QByteArray::fromStdString(E1("<uxTracking>a < b</uxTracking>")) << "not well-formed XML";
        QTest::newRow("feedback: cut short")
            << feedback << QByteArray("<feedback rating='good' email=''><whatYouLike>") << "not well-formed XML";
        // The prefix is 46 bytes, so the body is 4095 bytes in all and ends inside the first text.
        QTest::newRow("feedback: cut at 4095 characters, closing tags lost")
            << feedback
            << (QByteArray("<feedback rating='good' email=''><whatYouLike>") + QByteArray(4095 - 46, 'a'))
            << "not well-formed XML";
        // Well-formed, but the root is not feedback.
        QTest::newRow("feedback: other root element") << feedback << QByteArray("<comment/>") << "not <feedback>";
        QTest::newRow("feedback: empty body") << feedback << QByteArray() << "not well-formed XML";
    }
    // Each row must get HTTP 400 with the error in the body, and one error record. The server must
    // then still answer a page request.
    void malformedRequests()
    {
        QFETCH(QString, endpoint);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);

        const int before = RecordCount();
        const HttpResult result = Send(QStringLiteral("POST"), endpoint, body);
        QCOMPARE(result.status, 400);
        QVERIFY2(QString::fromUtf8(result.body).contains(error), result.body.constData());
        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), QStringLiteral("error"));
        QCOMPARE(record.value("endpoint").toString(), endpoint);
        QCOMPARE(record.value("status").toInt(), 400);
        // bodyBytes must equal the size of the body as sent.
        QCOMPARE(record.value("bodyBytes").toInt(), body.size());
        QVERIFY2(record.value("error").toString().contains(error), qPrintable(record.value("error").toString()));

        // Still serving.
        QCOMPARE(Send(QStringLiteral("GET"), QStringLiteral("/")).status, 200);
    }

    // What the HTTP layer refuses by itself is recorded too.
    void refusedByHttpLayer_data()
    {
        // The whole raw request, header included.
        QTest::addColumn<QByteArray>("request");
        // The expected HTTP status.
        QTest::addColumn<int>("status");
        // The record's exact error text.
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown page") << QByteArray("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                                      << 404 << "no such page";
        QTest::newRow("GET on an agent endpoint")
            << QByteArray("GET /AgentManager.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") << 404
            << "no such page";
        // A line that is not a request line at all.
        QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 400 << "request refused by the HTTP layer";
        // The limit is 4 MiB; the server reads such a body to its end, then refuses it.
        const int tooLarge = 4 * 1024 * 1024 + 1;
        QTest::newRow("body over the size limit")
            << (QByteArray("POST /AgentManager.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ") +
                QByteArray::number(tooLarge) + "\r\n\r\n" + QByteArray(tooLarge, 'x'))
            << 413 << "body too large";
        // Chunks carry no total length: the limit applies to the bytes as they arrive.
        QTest::newRow("chunked body over the size limit")
            << (QByteArray("POST /AgentManager.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n") +
                Chunked(QByteArray(tooLarge, 'x'), 65536))
            << 413 << "body too large";
        QTest::newRow("chunked body over the size limit, to the usage endpoint")
            << (QByteArray("POST /UxTracker.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n") +
                Chunked(QByteArray(tooLarge, 'x'), 1000000))
            << 413 << "body too large";
        // A few kilobytes that the HTTP layer inflates to more than the limit.
        const QByteArray deflated = qCompress(QByteArray(tooLarge, 'x'), 9).mid(4); // zlib stream
        QTest::newRow("deflated body that inflates over the size limit")
            << (QByteArray("POST /AgentManager.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Encoding: deflate\r\nContent-Length: ") +
                QByteArray::number(deflated.size()) + "\r\n\r\n" + deflated)
            << 413 << "body too large";
        // Refused for the path before the body is read, so the big chunked body plays no part.
        QTest::newRow("POST to an unknown path, not read")
            << (QByteArray("POST /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n") +
                Chunked(QByteArray(tooLarge, 'x'), 65536))
            << 404 << "no such page";
        // PUT on a known path: the method is refused.
        QTest::newRow("PUT on an agent endpoint")
            << QByteArray("PUT /AgentManager.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc")
            << 405 << "method not allowed";
        // A multipart Content-Type is refused whatever the body.
        QTest::newRow("multipart body")
            << QByteArray("POST /FeedbackHandler.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 3\r\n\r\nabc")
            << 415 << "multipart bodies are not accepted";
    }
    void refusedByHttpLayer()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, error);
        const int before = RecordCount();
        // These requests are written by hand, so they go through RawRequest unchanged.
        const HttpResult result = RawRequest(port, request);
        // The server must reply, not close the connection silently, even to oversized bodies.
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(result.status, status);
        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), QStringLiteral("error"));
        QCOMPARE(record.value("status").toInt(), status);
        // Exact equality here, unlike malformedRequests, which checks a substring.
        QCOMPARE(record.value("error").toString(), error);
        // No body over the limit ever reached the service.
        for (const QJsonObject& each : Records())
            QVERIFY2(each.value("bodyBytes").toDouble() <= 4 * 1024 * 1024, qPrintable(QString::number(each.value("bodyBytes").toDouble())));
        // The server still answers after each refusal.
        QCOMPARE(Send(QStringLiteral("GET"), QStringLiteral("/")).status, 200);
    }

    // A chunked body within the limit is read like any other.
    void chunkedLogin()
    {
        // The agent id "chunked" matches no plan entry, so the defaults apply.
        const QByteArray frame = BuildRequestFrame(LoginPingText("bob", "bobpw", "chunked"), true);
        const HttpResult result =
            RawRequest(port, "POST /AgentManager.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n" + Chunked(frame, 7));
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(result.status, 200);
        QCOMPARE(OpenReply(result.body).Names(), QStringList{QStringLiteral("pingResponse")});
    }

    // Error records show what was refused, but never a password or a token in clear: neither in
    // the opened text nor in the head of the body, also when the text is cut or not XML at all.
    void secretsMaskedInErrorRecords_data()
    {
        // The raw body posted.
        QTest::addColumn<QByteArray>("body");
        // A substring that the record's text must contain, secrets replaced.
        QTest::addColumn<QString>("maskedText");
        // A correct plain frame around any text, so only the XML or its cut is at fault.
        const auto plain = [](const QByteArray& text) { return Frame(text.size(), 0, text); };
        // One full login signal with a password and a token. The first two rows cut it at
        // different points.
        const QByteArray login = QByteArray::fromStdString(
            WrapSignal("<pingRequest UserId='bob' Password='Pw-8271-secret' "
                       "AuthTokenForFileName='Tk-5512-secret' UserDefinedAgentId='' />"));
        // Cut just before "-secret", so the password's start is present but never closed.
        QTest::newRow("plain frame, XML cut inside the password")
            << plain(login.left(login.indexOf("-secret"))) << "<request><pingRequest UserId='bob' Password='***";
        // Cut after the token's value: the password shows as *** and the token as a # hash.
        QTest::newRow("plain frame, XML cut after the token")
            << plain(login.left(login.indexOf("UserDefinedAgentId"))) << "Password='***' AuthTokenForFileName='#";
        // Double-quoted values in a sealed frame; the ampersand near the end breaks the XML.
        QTest::newRow("sealed frame, an unescaped ampersand after the secrets")
            << BuildRequestFrame("<pingRequest Password=\"Pw-8271-secret\" AuthTokenForFileName=\"Tk-5512-secret\" "
                                 "UserId='a&b' />",
                                 true)
            << "<pingRequest Password=\"***\" AuthTokenForFileName=\"#";
        // Not XML, but the text "password=" still gets its value masked.
        QTest::newRow("plain frame, not XML at all")
            << plain("password=Pw-8271-secret and more") << "password=*** and more";
    }
    void secretsMaskedInErrorRecords()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, maskedText);
        const int before = RecordCount();
        const HttpResult result = Send(QStringLiteral("POST"), QStringLiteral("/AgentManager.ashx"), body);
        QCOMPARE(result.status, 400);
        QTRY_COMPARE(RecordCount(), before + 1);
        const QJsonObject record = Records().at(before);
        QCOMPARE(record.value("kind").toString(), QStringLiteral("error"));
        QVERIFY2(record.value("text").toString().contains(maskedText), qPrintable(record.value("text").toString()));
        // Serializes the whole record, so any field that carried a secret would be caught.
        const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
        // Only "Pw-8271" is looked for because the first row cuts the password before "-secret".
        // The hex form catches a secret dumped as raw bytes.
        for (const QByteArray& secret : {QByteArray("Pw-8271"), QByteArray("Tk-5512-secret")}) {
            QVERIFY2(!line.contains(secret), line.constData());
            QVERIFY2(!line.contains(secret.toHex()), line.constData());
        }
    }

    // Peers that send their header a line at a time, each line within the read timeout, hold a
    // thread each; more of them than there are threads must not keep an agent's login waiting
    // for as long as they care to trickle.
    void slowPeersDoNotHoldEveryThread()
    {
        constexpr int SlowPeers = 40;      // more than the server's 32 threads
        constexpr int TrickleSeconds = 40; // how long they would go on
        std::vector<int> peers;
        for (int i = 0; i < SlowPeers; ++i) {
            const int fd = ConnectedSocket(port);
            QVERIFY(fd >= 0);
            peers.push_back(fd);
            // A request line and one header, with no blank line, so the server keeps waiting for
            // more header.
            const QByteArray start = "POST /AgentManager.ashx HTTP/1.1\r\nHost: x\r\n";
            ::send(fd, start.constData(), static_cast<size_t>(start.size()), MSG_NOSIGNAL);
        }
        std::atomic<bool> stop{false};
        // Adds one header line to every peer each second. It checks stop every 100 ms, so the join
        // in the guard takes at most about a tenth of a second.
        std::thread trickler([&] {
            for (int second = 0; second < TrickleSeconds && !stop; ++second) {
                for (int fd : peers)
                    ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
                for (int tenth = 0; tenth < 10 && !stop; ++tenth)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // The peers go on until each has its record: one that hung up while it still waited for
        // a thread would be a peer that gave up, not one that was cut off (the server cannot tell
        // when a close came, and records it as a request refused). On a busy machine the login
        // may well be answered before the server's threads have reached the last peers.
        const auto hangUp = qScopeGuard([&] {
            stop = true;
            trickler.join();
            for (int fd : peers)
                ::close(fd);
        });
        // Gives the server a second to start handling the peers before the login is tried.
        QTest::qWait(1000);

        QElapsedTimer waited;
        waited.start();
        // RawRequest gives up after 10 s without a byte; try for 25 s, well within the trickle.
        HttpResult login;
        // A RawPost with no reply within 10 s comes back with status 0 and is tried again, until
        // 25 s have passed.
        while (login.status == 0 && waited.elapsed() < 25000)
            login = RawPost(port, "/AgentManager.ashx", BuildRequestFrame(LoginPingText("bob", "bobpw", "patient"), true));
        const qint64 waitedMs = waited.elapsed();
        QVERIFY2(login.status == 200, qPrintable(QStringLiteral("no answer in %1 ms: %2").arg(waitedMs).arg(login.error)));
        QCOMPARE(OpenReply(login.body).Names(), QStringList{QStringLiteral("pingResponse")});

        // The slow peers were cut off at their header's deadline, each with a record.
        QTRY_VERIFY2_WITH_TIMEOUT(RecordsOfKindAndStatus(QStringLiteral("error"), 408) >= SlowPeers,
                                  qPrintable(ErrorSummary()), 20000);
        const QList<QJsonObject> records = Records();
        // The first 408 record in the log; the wait above makes sure one exists.
        const auto late = std::find_if(records.cbegin(), records.cend(), [](const QJsonObject& record) {
            return record.value("status").toInt() == 408;
        });
        // The message names the part of the request still missing at the deadline.
        QCOMPARE(late->value("error").toString(), QStringLiteral("request not received in time: header"));
        // The record keeps the peer's address and port.
        QVERIFY2(late->value("remote").toString().startsWith(QLatin1String("127.0.0.1:")),
                 qPrintable(late->value("remote").toString()));
    }

    void pages_data()
    {
        // GET paths the server must serve as HTML.
        QTest::addColumn<QString>("path");
        // A title the body must contain.
        QTest::addColumn<QString>("title");
        QTest::newRow("site") << "/" << "<title>Test manager (stand-in)</title>";
        QTest::newRow("sign-up") << "/SignUp234.aspx" << "<title>Register a new user</title>";
        QTest::newRow("forgotten password") << "/ForgotPassword.aspx" << "<title>Forgot password</title>";
    }
    void pages()
    {
        QFETCH(QString, path);
        QFETCH(QString, title);
        // Each page request adds one record of kind page, with its path.
        const int before = RecordCount();
        const HttpResult result = Send(QStringLiteral("GET"), path);
        QCOMPARE(result.status, 200);
        // Must start with text/html; a charset may follow.
        QVERIFY2(result.contentType.startsWith(QLatin1String("text/html")), qPrintable(result.contentType));
        QVERIFY2(QString::fromUtf8(result.body).contains(title), result.body.constData());
        QTRY_COMPARE(RecordCount(), before + 1);
        QCOMPARE(Records().at(before).value("kind").toString(), QStringLiteral("page"));
        QCOMPARE(Records().at(before).value("endpoint").toString(), path);
    }

    // Agents on several threads log in and ping at once, each on its own connections: every
    // run id is distinct, every run ping gets its own back, and every request is one whole
    // log line.
    void concurrentAgents()
    {
        // 16 threads of 3 agents give 48 runs.
        constexpr int Threads = 16;
        // Each thread logs all its agents in before pinging any of them.
        constexpr int AgentsPerThread = 3;
        // Each agent pings 4 times, so 48 logins and 192 pings make 240 records.
        constexpr int PingsPerAgent = 4;
        const int before = RecordCount();
        // Each thread writes only its own slot of runIds and failures; the main thread reads them
        // after every join.
        QVector<QStringList> runIds(Threads);
        QVector<QString> failures(Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            // Captures this to read port. Each thread keeps its own index t.
            threads.emplace_back([this, t, &runIds, &failures] {
                for (int a = 0; a < AgentsPerThread; ++a) {
                    // Agent ids differ between threads; none matches a plan entry, so every agent
                    // gets the defaults.
                    const QString agentId = QStringLiteral("t%1-a%2").arg(t).arg(a);
                    const ReplyDocument login =
                        OpenReply(RawPost(port, "/AgentManager.ashx",
                                          BuildRequestFrame(LoginPingText("bob", "bobpw", agentId), true))
                                      .body);
                    const QString runId = login.elements.value(0).attributes.value(QStringLiteral("CurrentRunId"));
                    // Stops this thread at its first failed login; the failure is reported after
                    // the joins.
                    if (runId.isEmpty()) {
                        failures[t] = QStringLiteral("login failed: ") + login.error;
                        return;
                    }
                    runIds[t].append(runId);
                }
                // Round-robins over the thread's agents, so one run's pings are spread out in
                // time.
                for (int p = 0; p < PingsPerAgent; ++p) {
                    for (const QString& runId : runIds[t]) {
                        const ReplyDocument reply = OpenReply(
                            RawPost(port, "/AgentManager.ashx", BuildRequestFrame(RunPingText(runId), true)).body);
                        // A reply naming another run, or an empty id, fails this thread.
                        if (reply.elements.value(0).attributes.value(QStringLiteral("CurrentRunId")) != runId) {
                            failures[t] = QStringLiteral("run ping of %1 answered wrongly: %2").arg(runId, reply.error);
                            return;
                        }
                    }
                }
            });
        }
        // Every thread is joined before the shared vectors are read.
        for (std::thread& thread : threads)
            thread.join();
        QSet<QString> distinct;
        for (int t = 0; t < Threads; ++t) {
            QVERIFY2(failures[t].isEmpty(), qPrintable(failures[t]));
            for (const QString& runId : runIds[t])
                distinct.insert(runId);
        }
        // Any repeated run id makes the set smaller than 48.
        QCOMPARE(distinct.size(), Threads * AgentsPerThread);
        // One record per login and one per run ping.
        const int expected = before + Threads * AgentsPerThread * (1 + PingsPerAgent);
        QTRY_COMPARE(RecordCount(), expected);
        const QList<QJsonObject> records = Records();
        // Every record of this test must carry status 200.
        for (int i = before; i < expected; ++i)
            QVERIFY2(records.at(i).value("status").toInt() == 200, qPrintable(QString::number(i)));
    }

    void startRefused_data()
    {
        // The plan's text. A null value writes no file, for the missing-file row.
        QTest::addColumn<QByteArray>("plan");
        // PLAN, DIR and BUSY in arguments are replaced in startRefused by the plan path, the
        // temporary folder and a port already taken.
        QTest::addColumn<QStringList>("arguments");
        // In these rows, argument and option errors expect 2, and plan, database, listen and log
        // failures expect 1.
        QTest::addColumn<int>("exitCode");
        // A substring of the single stderr line, with the same placeholders.
        QTest::addColumn<QString>("message");
        // A plan that is valid on its own, for rows that test the arguments.
        const QByteArray goodPlan = R"({"accounts": [{"userId": "a", "password": "b"}]})";
        const QStringList withPlan{"--plan", "PLAN"};
        // QByteArray() is null, so no plan file is written.
        QTest::newRow("plan file missing") << QByteArray() << QStringList{"--plan", "DIR/none.json"} << 1
                                           << "bad plan DIR/none.json: cannot read";
        QTest::newRow("plan not JSON") << QByteArray("{accounts: [") << withPlan << 1 << "bad plan PLAN: invalid JSON";
        QTest::newRow("plan is an array") << QByteArray("[]") << withPlan << 1 << "the top level must be an object";
        QTest::newRow("no accounts") << QByteArray("{}") << withPlan << 1 << "missing field \"accounts\"";
        QTest::newRow("account without password")
            << QByteArray(R"({"accounts": [{"userId": "a"}]})") << withPlan << 1
            << "accounts[0]: missing field \"password\"";
        QTest::newRow("account with both kinds of login")
            << QByteArray(R"({"accounts": [{"userId": "a", "password": "b", "token": "T"}]})") << withPlan << 1
            << "accounts[0]: needs \"userId\" and \"password\", or \"token\", not both";
        QTest::newRow("user id given twice")
            << QByteArray(R"({"accounts": [{"userId": "a", "password": "b"}, {"userId": "a", "password": "c"}]})")
            << withPlan << 1 << "accounts[1]: the user id \"a\" is given twice";
        QTest::newRow("misspelt field")
            << QByteArray(R"({"pingPeriod": 5, "accounts": []})") << withPlan << 1 << "unknown field \"pingPeriod\"";
        QTest::newRow("negative ping period")
            << QByteArray(R"({"pingPeriodS": -1, "accounts": []})") << withPlan << 1 << "\"pingPeriodS\" must be a whole number";
        QTest::newRow("agent of an unknown user")
            << QByteArray(R"({"accounts": [{"userId": "a", "password": "b"}], "agents": [{"userId": "z"}]})")
            << withPlan << 1 << "agents[0]: no account has the user id \"z\"";
        QTest::newRow("the same agent twice")
            << QByteArray(R"({"accounts": [{"token": "T"}], "agents": [{"token": "T"}, {"token": "T"}]})")
            << withPlan << 1 << "agents[1]: the same agent as agents[0]";
        QTest::newRow("signal without its time")
            << QByteArray(R"({"accounts": [{"token": "T"}], "agents": [{"token": "T", "signals": [{"xml": "<a/>"}]}]})")
            << withPlan << 1 << "agents[0].signals[0]: missing field \"afterS\"";
        QTest::newRow("signal XML not well-formed")
            << QByteArray(R"({"accounts": [{"token": "T"}], "agents": [{"token": "T", "signals": [{"afterS": 1, "xml": "<a>"}]}]})")
            << withPlan << 1 << "agents[0].signals[0]: field \"xml\" is not well-formed XML";
        QTest::newRow("signal with both XML and a broken reply")
            << QByteArray(R"({"accounts": [{"token": "T"}], "agents": [{"token": "T", "signals": [{"afterS": 1, "xml": "<a/>", "brokenReply": "empty"}]}]})")
            << withPlan << 1 << "needs exactly one of \"xml\" and \"brokenReply\"";
        QTest::newRow("unknown kind of broken reply")
            << QByteArray(R"({"accounts": [{"token": "T"}], "agents": [{"token": "T", "signals": [{"afterS": 1, "brokenReply": "odd"}]}]})")
            << withPlan << 1 << "\"brokenReply\" must be one of empty, shortBody";
        // Without --plan it is the fleet manager, whose options do not mix with a plan.
        QTest::newRow("--plan with --db") << goodPlan << (withPlan + QStringList{"--db", "sqlite:DIR/x.sqlite"}) << 2
                                          << "--plan runs from a plan file; --db and the fleet options need the fleet mode";
        QTest::newRow("fleet database of no folder")
            << goodPlan << QStringList{"--db", "sqlite:DIR/no/such/folder/x.sqlite", "--listen", "127.0.0.1:0"} << 1
            << "cannot open the database sqlite:DIR/no/such/folder/x.sqlite";
        QTest::newRow("--print-intervals without --log")
            << goodPlan << (withPlan + QStringList{"--print-intervals"}) << 2 << "--print-intervals needs --log FILE";
        QTest::newRow("negative run expiry grace")
            << QByteArray(R"({"runExpiryGraceS": -5, "accounts": []})") << withPlan << 1
            << "\"runExpiryGraceS\" must be a whole number";
        QTest::newRow("unknown argument") << goodPlan << (withPlan + QStringList{"--verbose"}) << 2
                                          << "unknown argument '--verbose'";
        QTest::newRow("--listen without a port") << goodPlan << (withPlan + QStringList{"--listen", "127.0.0.1"}) << 2
                                                 << "--listen needs ADDR:PORT";
        // 65536 is beyond the 16-bit port range and gets the same message as a missing port.
        QTest::newRow("--listen with a port too high") << goodPlan << (withPlan + QStringList{"--listen", "127.0.0.1:65536"})
                                                       << 2 << "--listen needs ADDR:PORT";
        // BUSY becomes the port of the QTcpServer that startRefused keeps listening.
        QTest::newRow("busy port") << goodPlan << (withPlan + QStringList{"--listen", "127.0.0.1:BUSY"}) << 1
                                   << "cannot listen on 127.0.0.1:BUSY: Address already in use";
        // The server must fail to bind an address that no local interface has.
        QTest::newRow("address of no local interface")
            << goodPlan << (withPlan + QStringList{"--listen", "192.0.2.1:0"}) << 1
            << "cannot listen on 192.0.2.1:0: Cannot assign requested address";
        QTest::newRow("log file in a missing folder")
            << goodPlan << (withPlan + QStringList{"--log", "DIR/no/such/folder/log.jsonl"}) << 1
            << "cannot open log file DIR/no/such/folder/log.jsonl: No such file or directory";
    }
    void startRefused()
    {
        QFETCH(QByteArray, plan);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);

        // Every row gets its own folder, so no row sees another's files.
        QTemporaryDir planDir;
        QVERIFY(planDir.isValid());
        const QString planPath = planDir.filePath(QStringLiteral("plan.json"));
        if (!plan.isNull()) {
            QFile file(planPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(plan);
        }
        // Kept listening until the function returns, so the port stays taken while the server
        // tries it.
        QTcpServer busy;
        QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
        const QString busyPort = QString::number(busy.serverPort());
        // Replaced in place in the fetched copy of the list.
        for (QString& argument : arguments) {
            argument.replace(QLatin1String("PLAN"), planPath);
            argument.replace(QLatin1String("DIR"), planDir.path());
            argument.replace(QLatin1String("BUSY"), busyPort);
        }
        // The same replacements in the expected message, so it names the paths the server saw.
        message.replace(QLatin1String("PLAN"), planPath);
        message.replace(QLatin1String("DIR"), planDir.path());
        message.replace(QLatin1String("BUSY"), busyPort);

        QProcess process;
        // Started directly, not through StartServer, since the process must end rather than
        // listen.
        process.start(QStringLiteral(TESTMANAGER_PATH), arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), exitCode);
        const QString stderrText = QString::fromLocal8Bit(process.readAllStandardError());
        // Exactly one line on stderr, starting with "testmanager: " and ending in a newline.
        QVERIFY2(stderrText.startsWith(QLatin1String("testmanager: ")) && stderrText.count(QLatin1Char('\n')) == 1 &&
                     stderrText.endsWith(QLatin1Char('\n')),
                 qPrintable(stderrText));
        QVERIFY2(stderrText.contains(message), qPrintable(stderrText));
        // The server must not have reported listening before it gave up.
        QVERIFY(!process.readAllStandardOutput().contains("listening on"));
    }

    // A run whose agent misses several ping periods is forgotten (its memory freed): its run
    // pings are answered as an unknown run's; a run that keeps pinging stays.
    void runsExpireAfterMissedPings()
    {
        // 50 runs left silent after login, beside one that keeps pinging.
        constexpr int SilentRuns = 50;
        // Short periods so that expiry happens within seconds, on a server of its own.
        const QJsonObject plan{{"pingPeriodS", 1}, {"runExpiryGraceS", 1},
                               {"accounts", QJsonArray{QJsonObject{{"userId", "u"}, {"password", "p"}}}}};
        // Its own folder, log and port; the shared server is not touched.
        QTemporaryDir ownDir;
        QFile planFile(ownDir.filePath(QStringLiteral("plan.json")));
        QVERIFY(planFile.open(QIODevice::WriteOnly));
        planFile.write(QJsonDocument(plan).toJson());
        planFile.close();
        QProcess process;
        quint16 ownPort = 0;
        QString error;
        QVERIFY2(StartServer(&process, {QStringLiteral("--plan"), planFile.fileName(), QStringLiteral("--log"),
                                        ownDir.filePath(QStringLiteral("log.jsonl"))},
                             &ownPort, &error),
                 qPrintable(error));
        // Captures the port by value and returns the run id of the login, empty on failure.
        const auto login = [ownPort] {
            const ReplyDocument reply =
                OpenReply(RawPost(ownPort, "/AgentManager.ashx", BuildRequestFrame(LoginPingText("u", "p", ""), true)).body);
            return reply.elements.value(0).attributes.value(QStringLiteral("CurrentRunId"));
        };
        // Returns the run id in the reply: the same id while the run is known, empty once it is
        // forgotten.
        const auto runPing = [ownPort](const QString& runId) {
            const ReplyDocument reply =
                OpenReply(RawPost(ownPort, "/AgentManager.ashx", BuildRequestFrame(RunPingText(runId), true)).body);
            return reply.elements.value(0).attributes.value(QStringLiteral("CurrentRunId"));
        };
        // The home page shows the counts of open runs and logins that the test reads.
        const auto page = [ownPort] { return QString::fromUtf8(RawRequest(ownPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body); };

        const QString kept = login();
        QVERIFY(!kept.isEmpty());
        QStringList silent;
        for (int i = 0; i < SilentRuns; ++i)
            silent.append(login());
        // Every silent login must have opened a run.
        QVERIFY(!silent.contains(QString()));
        // 50 silent runs and the kept one.
        QVERIFY2(page().contains(QStringLiteral("%1 run(s) open").arg(SilentRuns + 1)), qPrintable(page()));

        // Three periods of 1 s and a grace of 1 s: the silent runs go after about 4 s.
        QElapsedTimer waited;
        waited.start();
        QString shown;
        // The leading space keeps " 51 run(s) open" from matching. Between polls the kept run
        // pings every half second, so it never misses a period.
        while (!(shown = page()).contains(QStringLiteral(" 1 run(s) open")) && waited.elapsed() < 30000) {
            QCOMPARE(runPing(kept), kept);
            QTest::qWait(500);
        }
        // The login count since start stays at 51 after the runs expire.
        QVERIFY2(shown.contains(QStringLiteral(" 1 run(s) open, %1 login(s) since start").arg(SilentRuns + 1)),
                 qPrintable(shown));
        // Expiry must wait several periods; gone within 3 s would be too soon.
        QVERIFY2(waited.elapsed() >= 3000, "runs are kept for several missed periods");
        // A forgotten run is answered as unknown, with an empty run id.
        QCOMPARE(runPing(silent.first()), QString());
        // The kept run is still known.
        QCOMPARE(runPing(kept), kept);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // SIGHUP reopens the log file, so that a rotated log goes on in a new file at its path; the
    // server goes on serving.
    void logReopenedOnSighup()
    {
        // Its own server and log, with the shared plan.
        QTemporaryDir ownDir;
        const QString ownLog = ownDir.filePath(QStringLiteral("log.jsonl"));
        QProcess process;
        quint16 ownPort = 0;
        QString error;
        QVERIFY2(StartServer(&process, {QStringLiteral("--plan"), dir.filePath(QStringLiteral("plan.json")),
                                        QStringLiteral("--log"), ownLog},
                             &ownPort, &error),
                 qPrintable(error));
        const QByteArray get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        // This page request writes a record to the log before the rename.
        QCOMPARE(RawRequest(ownPort, get).status, 200);
        const QString rotated = ownLog + QStringLiteral(".1");
        // Renamed while open: the server keeps writing to the renamed file until it reopens its
        // path.
        QVERIFY(QFile::rename(ownLog, rotated));
        ::kill(static_cast<pid_t>(process.processId()), SIGHUP);
        // The reopen happens on the server's signal thread; requests until a record shows up.
        QTRY_VERIFY_WITH_TIMEOUT(RawRequest(ownPort, get).status == 200 && QFile::exists(ownLog), 10000);
        QCOMPARE(process.state(), QProcess::Running);
        QFile fresh(ownLog);
        QVERIFY(fresh.open(QIODevice::ReadOnly));
        // The comma expression seeks back to the start before each read, since the file may have
        // been opened before the record was written.
        QTRY_VERIFY((fresh.seek(0), fresh.readAll().contains("\"kind\":\"page\"")));
        QFile old(rotated);
        QVERIFY(old.open(QIODevice::ReadOnly));
        const QByteArray oldText = old.readAll();
        // The old file kept the records written before the rename.
        QVERIFY(oldText.contains("\"kind\":\"start\""));
        QVERIFY(oldText.contains("\"kind\":\"page\""));
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        // After terminate the new file must not be empty.
        QVERIFY(QFile(ownLog).size() > 0);
    }

    // --print-intervals: one line per udpRxObservation on stdout, its numbers only, nothing of
    // the agent's text that a terminal could act on.
    void printIntervals_data()
    {
        // Placed escaped into SourceIp.
        QTest::addColumn<QString>("sourceIp");
        // The expected text after the 8-character time at the start of the line.
        QTest::addColumn<QString>("line");
        // PacketLoss 0.038462 prints as "3.85 %". Jitter 1.25 comes from MaxRfc3550JitterMs, the
        // instant max 4.50 from MaxInstantJitterMs, and 50.0 from ActualPacketsPerSecond.
        QTest::newRow("IPv4 source") << "127.0.0.1"
                                     << "  127.0.0.1:5004 -> port 40000  loss 3.85 %  jitter 1.25 ms (instant max 4.50 ms)"
                                        "  MOS 4.12  50.0 packets/s\n";
        // An IPv6 source is shown in square brackets before its port.
        QTest::newRow("IPv6 source") << "::1"
                                     << "  [::1]:5004 -> port 40000  loss 3.85 %  jitter 1.25 ms (instant max 4.50 ms)"
                                        "  MOS 4.12  50.0 packets/s\n";
        // U+009B is the 8-bit control sequence introducer of some terminals, and XML allows it.
        QTest::newRow("control sequence in the address")
            << QString::fromUtf8("1.2.3.4\xc2\x9b[2J") << "  1.2.3.42:5004 -> port 40000  loss 3.85 %";
    }
    void printIntervals()
    {
        QFETCH(QString, sourceIp);
        QFETCH(QString, line);
        QTemporaryDir ownDir;
        QProcess process;
        quint16 ownPort = 0;
        QString error;
        QVERIFY2(StartServer(&process, {QStringLiteral("--plan"), dir.filePath(QStringLiteral("plan.json")),
                                        QStringLiteral("--log"), ownDir.filePath(QStringLiteral("log.jsonl")),
                                        QStringLiteral("--print-intervals")},
                             &ownPort, &error),
                 qPrintable(error));
        // Plain, with an empty run id, so the server prints it without any login.
        const std::string observation =
            "<udpRxObservation DestinationAgentRunId='' SourceAgentRunId='' ActualBitsPerSecond='68800.000000' "
            "ActualPacketsPerSecond='50.000000' DestinationIp='127.0.0.1' DestinationPort='40000' "
            "ThisObservationDurationMs='5000' MaxInstantJitterMs='4.500000' MaxRfc3550JitterMs='1.250000' "
            "PacketLoss='0.038462' G107MOS='4.120000' SourceIp='" +
            Esc(sourceIp) + "' SourcePort='5004' StartTimeClientSideLocal='20261211 120000.000' />";
        QCOMPARE(RawPost(ownPort, "/AgentManager.ashx", BuildRequestFrame(observation, false)).status, 200);
        QByteArray out;
        // Keeps appending stdout until a whole line has arrived.
        QTRY_VERIFY((out += process.readAllStandardOutput()).contains('\n'));
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        // The line starts with a clock time in hh:mm:ss form and two spaces.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  ")).match(QString::fromLatin1(out)).hasMatch(),
                 out.constData());
        // mid(8) skips the 8-character time, so the compared text starts with the two spaces.
        QVERIFY2(out.mid(8).startsWith(line.toLatin1()), out.constData());
        // Neither the control character nor its sequence may reach stdout.
        QVERIFY2(!out.contains("\xc2\x9b") && !out.contains("[2J"), out.constData());
    }

    // --help must exit 0 and print its usage on stdout, the fleet form first and the plan form on
    // the next line.
    void help()
    {
        QProcess process;
        process.start(QStringLiteral(TESTMANAGER_PATH), {QStringLiteral("--help")});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        const QByteArray text = process.readAllStandardOutput();
        QVERIFY2(text.startsWith("Usage: testmanager [--db URL] [--listen ADDR:PORT] [fleet options]\n"
                                 "       testmanager --plan FILE [--listen ADDR:PORT] [--log FILE]"),
                 text.constData());
        QVERIFY(text.contains("--help"));
    }

    // Without --log the records follow the "listening on" line on stdout; SIGINT and SIGTERM
    // end the server with status 0 and a last "stop" record.
    void endsCleanlyOnSignal_data()
    {
        // Sent with kill to the server's pid.
        QTest::addColumn<int>("signalNumber");
        // The name the stop record must give.
        QTest::addColumn<QString>("signalName");
        QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
        QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    }
    void endsCleanlyOnSignal()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, signalName);

        QProcess process;
        quint16 ownPort = 0;
        QString error;
        // No --log, so the records follow the listening line on stdout.
        QVERIFY2(StartServer(&process, {QStringLiteral("--plan"), dir.filePath(QStringLiteral("plan.json"))}, &ownPort,
                             &error),
                 qPrintable(error));
        QByteArray out;
        // Reads stdout as it grows, until the start record is seen.
        QTRY_VERIFY((out += process.readAllStandardOutput()).contains("\"kind\":\"start\""));
        const HttpResult login =
            RawPost(ownPort, "/AgentManager.ashx", BuildRequestFrame(LoginPingText("bob", "bobpw", ""), true));
        QCOMPARE(login.status, 200);
        // The login's record must show on stdout before the signal is sent.
        QTRY_VERIFY((out += process.readAllStandardOutput()).contains("\"kind\":\"loginPing\""));

        ::kill(static_cast<pid_t>(process.processId()), signalNumber);
        // Ended normally with code 0, not killed by the signal.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        out += process.readAllStandardOutput();
        // The last line of stdout must be the stop record naming the signal.
        const QList<QByteArray> lines = out.trimmed().split('\n');
        const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
        QCOMPARE(last.value("kind").toString(), QStringLiteral("stop"));
        QCOMPARE(last.value("signal").toString(), signalName);
        // Every line, the listening line included, must parse as a JSON object. The test accepts
        // this as it stands.
        for (const QByteArray& line : lines)
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
        const QByteArray stderrText = process.readAllStandardError();
        QVERIFY2(stderrText.isEmpty(), stderrText.constData());
    }
};

// The GUI-less main builds a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(Tst_TestManager)
#include "tst_testmanager.moc"
