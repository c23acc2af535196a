#include "testmanager/service.h"

#include "core/exception.h"
#include "manager/cryptoprocedures.h"
#include "manager/frames.h"
#include "testmanager/requestlog.h"

#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTime>
#include <QUuid>
#include <QXmlStreamReader>

#include <QtEndian>

#include <cmath>

namespace {

// Bytes of a refused body shown in its error record, as hex.
constexpr int BodyHeadBytes = 32;
// Bytes of a refused body in which secrets are masked before its head is shown: far more than
// the head, so that a value that starts within the head is masked whole.
constexpr size_t BodyMaskedBytes = 256;
// Bytes of the key of ShownToken, and hexadecimal digits of its hash shown.
constexpr int TokenKeyBytes = 32;
constexpr int ShownTokenDigits = 8;
// Characters of an opened but refused text kept in its error record.
constexpr int OpenedTextMaxChars = 4096;

// BadPadding uses the AES block size to find the block before the last one.
constexpr int AesBlockBytes = 16;

// A request that is refused with HTTP 400; the message goes into the error record.
class BadRequest : public std::runtime_error
{
public:
    explicit BadRequest(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The line and column are where Qt stopped parsing, so they point at the first fault found.
QString XmlErrorText(const QXmlStreamReader& reader)
{
    return QStringLiteral("not well-formed XML: %1 (line %2, column %3)")
        .arg(reader.errorString())
        .arg(reader.lineNumber())
        .arg(reader.columnNumber());
}

// Reads on to the end of the document, so that an error after the part that was used still
// refuses the request.
void ReadToEnd(QXmlStreamReader* reader)
{
    while (!reader->atEnd())
        reader->readNext();
    if (reader->hasError())
        throw BadRequest(XmlErrorText(*reader));
}

// Moves to the root element and checks its name.
void ReadRoot(QXmlStreamReader* reader, const QString& expectedName)
{
    // readNextStartElement returns false both when no element is found and when parsing fails;
    // hasError tells the two apart so that the message names the right cause.
    if (!reader->readNextStartElement()) {
        if (reader->hasError())
            throw BadRequest(XmlErrorText(*reader));
        throw BadRequest(QStringLiteral("no XML element in the body"));
    }
    // name() is the local name, without any namespace prefix.
    if (reader->name() != expectedName)
        throw BadRequest(QStringLiteral("the root element is <%1>, not <%2>")
                             .arg(reader->name().toString(), expectedName));
}

// Without a zero byte, find gives npos and substr keeps the whole text.
std::string UpToFirstZero(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

// All attributes as a JSON object; the password's value and the token are masked, since the log
// is meant to be read by people and kept.
QJsonObject AttributesForLog(const QXmlStreamAttributes& attributes, const TestManagerService& service)
{
    // An empty password stays empty, so the log still shows that none was sent; an empty token
    // also stays empty, through ShownToken.
    QJsonObject object;
    for (const QXmlStreamAttribute& attribute : attributes) {
        const QString name = attribute.qualifiedName().toString();
        QString value = attribute.value().toString();
        if (name == QLatin1String("Password") && !value.isEmpty())
            value = QStringLiteral("***");
        else if (name == QLatin1String("AuthTokenForFileName"))
            value = service.ShownToken(value);
        object.insert(name, value);
    }
    return object;
}

QByteArray RandomKey()
{
    // Filled as 8 32-bit words from the system generator. A new key per service object means shown
    // tokens can be compared within one object's log but not across restarts.
    QByteArray key(TokenKeyBytes, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), TokenKeyBytes / 4);
    return key;
}

// A number for a person: fixed decimals, "nan" for what is not a number.
QString Shown(double value, int decimals)
{
    // For example, 1.234 with 2 decimals gives "1.23", and the NaN that IntervalLine uses for a
    // missing attribute gives "nan".
    return std::isfinite(value) ? QString::number(value, 'f', decimals) : QStringLiteral("nan");
}

std::string Escaped(const QString& text)
{
    return EscapeXml(text.toStdString());
}

std::string PingResponseElement(const QString& runId, int pingPeriodS, const QString& status)
{
    // The values sit in single quotes, so they go through Escaped; e.g. run id r, period 60 and
    // status ok give <pingResponse CurrentRunId='r' PingPeriodS='60' MinimalGuiStatus='ok' />.
    return "<pingResponse CurrentRunId='" + Escaped(runId) + "' PingPeriodS='" +
           std::to_string(pingPeriodS) + "' MinimalGuiStatus='" + Escaped(status) + "' />";
}

QString Hex(const std::string& bytes, int maxBytes)
{
    // Hex of at most maxBytes leading bytes: a 40-byte input with maxBytes 32 gives 64 hex digits.
    return QString::fromLatin1(
        QByteArray(bytes.data(), std::min(static_cast<int>(bytes.size()), maxBytes)).toHex());
}

// The chunk of a deliberately damaged reply; see BrokenReply.
std::string BrokenChunk(BrokenReply kind, const std::string& document)
{
    // None breaks out to the normal sealed chunk at the end; every other kind returns from its own
    // case.
    switch (kind) {
    case BrokenReply::None:
        break;
    case BrokenReply::Empty:
        return std::string();
    case BrokenReply::ShortBody:
        // The explicit length is needed because the literal holds zero bytes that would end a
        // plain C string.
        return std::string("\x01\x00\x00", 3);
    case BrokenReply::BadLength: {
        QByteArray chunk = BuildResponseChunk(document, true);
        // The length field is rewritten after a valid chunk is built, so only that field is wrong;
        // a chunk of 5 + 64 bytes claims 164.
        const qint32 claimed = chunk.size() - ResponseChunkLayout::HeaderBytes + 100;
        qToLittleEndian<qint32>(claimed, chunk.data() + ResponseChunkLayout::LengthOffset);
        return chunk.toStdString();
    }
    case BrokenReply::BadPadding: {
        // In CBC the last plaintext block is the deciphered last block XOR the block before
        // it: XOR-ing the padding count into that block's last byte turns the last padding
        // byte into 0, which PKCS #7 never allows. Trailing blanks (still well-formed XML)
        // make sure that there is a block before the last; the sealed text is the padded
        // document plus its zero byte.
        const std::string padded = document + std::string(AesBlockBytes, ' ');
        QByteArray chunk = BuildResponseChunk(padded, true);
        // Worked example: a 30-byte document pads to 46 bytes, 47 with its zero byte, so
        // paddingCount is 16 - 47 % 16 = 1. A 31-byte document gives 48 and a full padding block
        // of 16. changed is the 17th byte from the chunk's end, the last byte of the block before
        // the last.
        const int plainBytes = static_cast<int>(padded.size()) + 1;
        const int paddingCount = AesBlockBytes - plainBytes % AesBlockBytes;
        const int changed = chunk.size() - AesBlockBytes - 1;
        chunk[changed] = static_cast<char>(chunk.at(changed) ^ paddingCount);
        return chunk.toStdString();
    }
    case BrokenReply::BrokenXml:
        // The cut half is sealed correctly, so the chunk opens but the XML ends before it is
        // complete.
        return BuildResponseChunk(document.substr(0, document.size() / 2), true).toStdString();
    }
    return BuildResponseChunk(document, true).toStdString();
}

} // namespace

TestManagerService::TestManagerService(Plan plan, RequestLog* log, FILE* intervalLines)
    : plan(std::move(plan)), log(log), intervalLines(intervalLines), tokenKey(RandomKey())
{
}

int TestManagerService::RunCount()
{
    // The caller must not already hold runsLock, since std::mutex is not recursive. Because the
    // sweep runs at most once a second, the count may still include a run that expired less than a
    // second ago.
    std::lock_guard<std::mutex> guard(runsLock);
    ForgetExpiredRuns();
    return runs.size();
}

QString TestManagerService::ShownToken(const QString& token) const
{
    if (token.isEmpty())
        return QString();
    // HMAC-SHA256 of the token under the per-object key, cut to '#' and 8 hex digits. Equal tokens
    // show alike in the log without the token itself being written.
    const QByteArray hash =
        QMessageAuthenticationCode::hash(token.toUtf8(), tokenKey, QCryptographicHash::Sha256).toHex();
    return QLatin1Char('#') + QString::fromLatin1(hash.left(ShownTokenDigits));
}

QString TestManagerService::MaskedText(const QString& text) const
{
    // The attribute name, "=", then a value in single or double quotes (the closing quote may be
    // missing in a cut text) or, in text that is not XML, up to a blank, "/" or ">". Names are
    // matched in any case, so that near-misses of the agent's own spelling are masked too.
    static const QRegularExpression secret(
        QStringLiteral(R"((Password|AuthTokenForFileName)(\s*=\s*)(?:'([^']*)('?)|"([^"]*)("?)|([^\s/>]*)))"),
        QRegularExpression::CaseInsensitiveOption);
    // Text between matches is copied unchanged. Each match is rebuilt from its name, the '=' with
    // its blanks, the opening quote, the masked value and whatever closing quote was present.
    QString masked;
    int copiedUpTo = 0;
    QRegularExpressionMatchIterator matches = secret.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        masked += text.midRef(copiedUpTo, match.capturedStart() - copiedUpTo);
        QString value;
        QString open;
        QString close;
        // Only one of the three value alternatives takes part in a match, and capturedStart is -1
        // for groups that did not. This picks the quoting: Password="abc" keeps both quotes around
        // ***, while a text cut after Password='abc keeps only the opening quote.
        if (match.capturedStart(3) >= 0) {
            value = match.captured(3);
            open = QStringLiteral("'");
            close = match.captured(4);
        } else if (match.capturedStart(5) >= 0) {
            value = match.captured(5);
            open = QStringLiteral("\"");
            close = match.captured(6);
        } else {
            value = match.captured(7);
        }
        // The name is compared without case, so "authtokenforfilename=x" is shown as a hashed
        // token rather than as ***.
        const bool isToken = match.captured(1).compare(QLatin1String("AuthTokenForFileName"), Qt::CaseInsensitive) == 0;
        // An empty value stays empty, so the record shows that nothing was sent.
        const QString shown = value.isEmpty() ? QString() : isToken ? ShownToken(value) : QStringLiteral("***");
        masked += match.captured(1) + match.captured(2) + open + shown + close;
        copiedUpTo = match.capturedEnd();
    }
    masked += text.midRef(copiedUpTo);
    return masked;
}

std::string TestManagerService::IntervalLine(const QXmlStreamAttributes& attributes)
{
    // A missing or unparsable attribute becomes NaN, which Shown prints as "nan", so one bad
    // attribute never drops the whole line.
    const auto number = [&attributes](const char* name) {
        bool ok = false;
        const double value = attributes.value(QLatin1String(name)).toDouble(&ok);
        return ok ? value : std::nan("");
    };
    // Non-integers and values outside 0..65535 show as "?".
    const auto port = [&attributes](const char* name) {
        bool ok = false;
        const int value = attributes.value(QLatin1String(name)).toInt(&ok);
        return ok && value >= 0 && value <= 65535 ? QString::number(value) : QStringLiteral("?");
    };
    // An address as text, with nothing that a terminal could take for a control sequence.
    QString source;
    for (const QChar c : attributes.value(QLatin1String("SourceIp"))) {
        if (c.isDigit() || c == QLatin1Char('.') || c == QLatin1Char(':') ||
            (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            source += c;
    }
    // 45 characters fit the longest textual IPv6 form. Addresses with ':' are bracketed so the
    // port that follows stays readable, e.g. [::1]:5000.
    source = source.left(45);
    if (source.contains(QLatin1Char(':')))
        source = QLatin1Char('[') + source + QLatin1Char(']');
    // PacketLoss is multiplied by 100 for the percent column, so 0.0123 shows as "1.23 %"; the
    // time is the local wall clock.
    const QString line =
        QStringLiteral("%1  %2:%3 -> port %4  loss %5 %  jitter %6 ms (instant max %7 ms)  MOS %8  %9 packets/s\n")
            .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), source.isEmpty() ? QStringLiteral("?") : source,
                 port("SourcePort"), port("DestinationPort"), Shown(number("PacketLoss") * 100, 2),
                 Shown(number("MaxRfc3550JitterMs"), 2), Shown(number("MaxInstantJitterMs"), 2),
                 Shown(number("G107MOS"), 2), Shown(number("ActualPacketsPerSecond"), 1));
    return line.toStdString();
}

HttpReply TestManagerService::AgentManager(const RequestContext& context, const std::string& body)
{
    // Each request writes exactly one record: Error writes it for a refusal, and otherwise it is
    // written after dispatch with the reply's status.
    QJsonObject record;
    record.insert(QStringLiteral("endpoint"), QString::fromStdString(context.endpoint));
    record.insert(QStringLiteral("remote"), QString::fromStdString(context.remote));

    RequestFrame frame;
    try {
        frame = DecodeRequestFrame(QByteArray::fromStdString(body));
    } catch (const Exception& e) {
        return Error(record, QString::fromLatin1(e.what()), body);
    } catch (const std::exception& e) {
        return Error(record, QStringLiteral("cannot open the sealed payload: ") + QString::fromLatin1(e.what()),
                     body);
    }
    // Inserted before the XML is parsed, so a refusal of the XML below still records whether the
    // frame was sealed.
    record.insert(QStringLiteral("sealed"), frame.sealed);

    QString name;
    QXmlStreamAttributes attributes;
    try {
        QXmlStreamReader reader(QByteArray::fromStdString(frame.text));
        ReadRoot(&reader, QStringLiteral("request"));
        // Only the first child of <request> is used as the signal, but ReadToEnd still parses the
        // rest, so a later syntax error refuses the whole request.
        if (!reader.readNextStartElement()) {
            if (reader.hasError())
                throw BadRequest(XmlErrorText(reader));
            throw BadRequest(QStringLiteral("the request holds no signal"));
        }
        name = reader.name().toString();
        attributes = reader.attributes();
        ReadToEnd(&reader);
    } catch (const BadRequest& e) {
        return Error(record, QString::fromStdString(e.what()), body, frame.text);
    }
    record.insert(QStringLiteral("signal"), name);
    record.insert(QStringLiteral("attributes"), AttributesForLog(attributes, *this));

    HttpReply reply;
    // A ping with CurrentRunId present, even empty, is a run ping; only the attribute's absence
    // makes it a login ping.
    if (name == QLatin1String("pingRequest")) {
        if (attributes.hasAttribute(QLatin1String("CurrentRunId")))
            reply = RunPing(attributes, &record);
        else
            reply = LoginPing(attributes, &record);
    } else {
        reply = OtherSignal(name, attributes, &record);
    }
    record.insert(QStringLiteral("status"), reply.status);
    log->Write(record);
    return reply;
}

HttpReply TestManagerService::LoginPing(const QXmlStreamAttributes& attributes, QJsonObject* record)
{
    const QString userId = attributes.value(QLatin1String("UserId")).toString();
    const QString password = attributes.value(QLatin1String("Password")).toString();
    const QString token = attributes.value(QLatin1String("AuthTokenForFileName")).toString();
    const QString agentId = attributes.value(QLatin1String("UserDefinedAgentId")).toString();
    record->insert(QStringLiteral("kind"), QStringLiteral("loginPing"));
    record->insert(QStringLiteral("userId"), userId);
    record->insert(QStringLiteral("userDefinedAgentId"), agentId);
    record->insert(QStringLiteral("token"), ShownToken(token));

    QJsonObject answer;
    QString reason;
    // A failed login creates no run, and the empty DueItems means a bad login never carries plan
    // items.
    const PlanAccount* account = FindAccount(plan, userId, password, token, &reason);
    if (!account) {
        answer.insert(QStringLiteral("signals"), QJsonArray{QStringLiteral("badLogin")});
        answer.insert(QStringLiteral("minimalGuiStatus"), plan.badLoginStatus);
        answer.insert(QStringLiteral("reason"), reason);
        return Reply("<badLogin MinimalGuiStatus='" + Escaped(plan.badLoginStatus) + "' />", DueItems(),
                     &answer, record);
    }

    Run run;
    run.account = account->label;
    run.token = token;
    // With a token, the user id and agent id are dropped from the run, so FindAgent matches by
    // token alone and AddIdentity later logs only the shown token.
    run.userId = token.isEmpty() ? userId : QString();
    run.userDefinedAgentId = token.isEmpty() ? agentId : QString();
    run.agent = FindAgent(plan, run.userId, run.userDefinedAgentId, run.token);
    // steady_clock keeps expiry and afterS timing unaffected by changes to the wall clock.
    run.loginAt = std::chrono::steady_clock::now();
    run.lastHeardAt = run.loginAt;
    // delivered has one flag per plan item, and TakeDueItems indexes both with the same i.
    if (run.agent)
        run.delivered.assign(run.agent->items.size(), false);
    const QString runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const int pingPeriodS = run.agent ? run.agent->pingPeriodS : plan.pingPeriodS;
    const QString status = run.agent ? run.agent->minimalGuiStatus : plan.minimalGuiStatus;
    // A period of 0 still means a ping about every second (the agent's tick).
    run.lifetime = std::chrono::seconds(MissedPingsBeforeExpiry * std::max(pingPeriodS, 1) + plan.runExpiryGraceS);
    DueItems due;
    {
        std::lock_guard<std::mutex> guard(runsLock);
        ForgetExpiredRuns();
        ++loginsSinceStart;
        // The run is stored before TakeDueItems so the flags it sets land in the map's copy.
        // allowBroken false keeps the login reply intact, so a broken item waits for a later
        // request.
        Run& stored = runs[runId];
        stored = run;
        due = TakeDueItems(&stored, false);
    }
    record->insert(QStringLiteral("account"), run.account);
    if (run.agent)
        record->insert(QStringLiteral("agent"), run.agent->label);
    record->insert(QStringLiteral("runId"), runId);
    answer.insert(QStringLiteral("runId"), runId);
    answer.insert(QStringLiteral("pingPeriodS"), pingPeriodS);
    answer.insert(QStringLiteral("minimalGuiStatus"), status);
    answer.insert(QStringLiteral("signals"), QJsonArray{QStringLiteral("pingResponse")});
    return Reply(PingResponseElement(runId, pingPeriodS, status), due, &answer, record);
}

HttpReply TestManagerService::RunPing(const QXmlStreamAttributes& attributes, QJsonObject* record)
{
    const QString runId = attributes.value(QLatin1String("CurrentRunId")).toString();
    record->insert(QStringLiteral("kind"), QStringLiteral("runPing"));
    record->insert(QStringLiteral("runId"), runId);

    QJsonObject answer;
    answer.insert(QStringLiteral("signals"), QJsonArray{QStringLiteral("pingResponse")});
    DueItems due;
    const PlanAgent* agent = nullptr;
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(runsLock);
        // FindRun both finds the run and refreshes its lastHeardAt, so every ping with a live id
        // extends the run's life; a run found past its lifetime is erased and treated as unknown.
        if (Run* run = FindRun(runId)) {
            known = true;
            agent = run->agent;
            AddIdentity(*run, record);
            due = TakeDueItems(run, true);
        }
    }
    // An unknown or expired run gets the plan's default period and unknownRunStatus, and no plan
    // items, because due is still empty.
    if (!known) {
        // An empty run id sends the agent back to its login pings.
        answer.insert(QStringLiteral("runId"), QString());
        answer.insert(QStringLiteral("unknownRun"), true);
        answer.insert(QStringLiteral("pingPeriodS"), plan.pingPeriodS);
        answer.insert(QStringLiteral("minimalGuiStatus"), plan.unknownRunStatus);
        return Reply(PingResponseElement(QString(), plan.pingPeriodS, plan.unknownRunStatus),
                     due, &answer, record);
    }
    const int pingPeriodS = agent ? agent->pingPeriodS : plan.pingPeriodS;
    const QString status = agent ? agent->minimalGuiStatus : plan.minimalGuiStatus;
    answer.insert(QStringLiteral("runId"), runId);
    answer.insert(QStringLiteral("pingPeriodS"), pingPeriodS);
    answer.insert(QStringLiteral("minimalGuiStatus"), status);
    return Reply(PingResponseElement(runId, pingPeriodS, status), due, &answer, record);
}

HttpReply TestManagerService::OtherSignal(const QString& name, const QXmlStreamAttributes& attributes,
                                          QJsonObject* record)
{
    record->insert(QStringLiteral("kind"), name);
    // The run id that names the sending agent: a receiver reports as the destination of the
    // stream it measured.
    const QString runIdAttribute = name == QLatin1String("udpRxObservation")
                                       ? QStringLiteral("DestinationAgentRunId")
                                       : QStringLiteral("CurrentRunId");
    const QString runId = attributes.value(runIdAttribute).toString();
    DueItems due;
    // A signal without the attribute, or with an unknown run id, is still accepted and answered
    // with an empty <response />, only without plan items.
    if (!runId.isEmpty()) {
        std::lock_guard<std::mutex> guard(runsLock);
        if (Run* run = FindRun(runId)) {
            record->insert(QStringLiteral("runId"), runId);
            AddIdentity(*run, record);
            // Any signal with a live run id refreshes that run and can carry due items back, not
            // only pings.
            due = TakeDueItems(run, true);
        }
    }
    if (intervalLines && name == QLatin1String("udpRxObservation")) {
        const std::string line = IntervalLine(attributes);
        std::fwrite(line.data(), 1, line.size(), intervalLines);
        // Flushed after each line so the output can be followed live, e.g. through a pipe.
        std::fflush(intervalLines);
    }
    QJsonObject answer;
    answer.insert(QStringLiteral("signals"), QJsonArray());
    return Reply(std::string(), due, &answer, record);
}

// Requires runsLock held. A due broken item is taken alone: the first one ends the search and no
// signal items go in that reply, so they wait for the next request. Otherwise every due signal
// item is taken, in plan order. With items at afterS 0 and 10, a first ping 12 s after login
// carries both.
TestManagerService::DueItems TestManagerService::TakeDueItems(Run* run, bool allowBroken)
{
    DueItems due;
    if (!run->agent)
        return due;
    // Seconds since login as a double, so fractional afterS values such as 1.5 compare directly.
    const double sinceLoginS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run->loginAt).count();
    const std::vector<PlannedItem>& items = run->agent->items;
    if (allowBroken) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (!run->delivered[i] && items[i].broken != BrokenReply::None && items[i].afterS <= sinceLoginS) {
                run->delivered[i] = true;
                due.broken = items[i].broken;
                return due;
            }
        }
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if (!run->delivered[i] && items[i].broken == BrokenReply::None && items[i].afterS <= sinceLoginS) {
            run->delivered[i] = true;
            due.xml += items[i].xml;
            due.elementNames += items[i].elementNames;
        }
    }
    return due;
}

// Called with runsLock held. Expiry is checked here as well as by the throttled sweep, so an
// expired run is never found between sweeps: with a lifetime of 210 s, a request 211 s after the
// last one finds nothing.
TestManagerService::Run* TestManagerService::FindRun(const QString& runId)
{
    const auto it = runs.find(runId);
    if (it == runs.end())
        return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now - it->lastHeardAt > it->lifetime) {
        runs.erase(it);
        return nullptr;
    }
    it->lastHeardAt = now;
    return &*it;
}

void TestManagerService::ForgetExpiredRuns()
{
    const auto now = std::chrono::steady_clock::now();
    // Throttled to one pass a second, because the sweep walks every run and runs on every login
    // and status page.
    if (now - lastExpirySweep < std::chrono::seconds(1))
        return;
    lastExpirySweep = now;
    // erase returns the next iterator, so removing entries while walking stays valid.
    for (auto it = runs.begin(); it != runs.end();) {
        if (now - it->lastHeardAt > it->lifetime)
            it = runs.erase(it);
        else
            ++it;
    }
}

void TestManagerService::AddIdentity(const Run& run, QJsonObject* record) const
{
    // The same identity fields that LoginPing logs, so a run's records can be matched to its
    // login.
    if (run.token.isEmpty()) {
        record->insert(QStringLiteral("userId"), run.userId);
        record->insert(QStringLiteral("userDefinedAgentId"), run.userDefinedAgentId);
    } else {
        record->insert(QStringLiteral("token"), ShownToken(run.token));
    }
    record->insert(QStringLiteral("account"), run.account);
    if (run.agent)
        record->insert(QStringLiteral("agent"), run.agent->label);
}

// The reply document is <response> holding firstElements (the answer to the request itself)
// followed by the plan's due signals; "<response />" when it holds nothing.
HttpReply TestManagerService::Reply(const std::string& firstElements, const DueItems& due,
                                    QJsonObject* answer, QJsonObject* record)
{
    HttpReply reply;
    // A ping answer and one due <x/> give <response><pingResponse .../><x/></response>. With a
    // broken item, due.xml is empty, because TakeDueItems returned before collecting signals.
    const std::string content = firstElements + due.xml;
    const std::string document = content.empty() ? "<response />" : "<response>" + content + "</response>";
    // A damaged reply delivers nothing usable, so the record lists no signals and no delivered
    // items.
    if (due.broken != BrokenReply::None) {
        answer->insert(QStringLiteral("brokenReply"), BrokenReplyName(due.broken));
        answer->insert(QStringLiteral("signals"), QJsonArray());
        reply.body = BrokenChunk(due.broken, document);
    } else {
        // signals already holds the direct answer (pingResponse or badLogin), or nothing for other
        // signals; the due names are appended in delivery order.
        QJsonArray signalNames = answer->value(QStringLiteral("signals")).toArray();
        for (const QString& name : due.elementNames)
            signalNames.append(name);
        answer->insert(QStringLiteral("signals"), signalNames);
        if (!due.elementNames.isEmpty())
            answer->insert(QStringLiteral("delivered"), QJsonArray::fromStringList(due.elementNames));
        reply.body = BuildResponseChunk(document, true).toStdString();
    }
    record->insert(QStringLiteral("answer"), *answer);
    return reply;
}

HttpReply TestManagerService::Error(QJsonObject record, const QString& message, const std::string& body,
                                    const std::string& openedText)
{
    record.insert(QStringLiteral("kind"), QStringLiteral("error"));
    record.insert(QStringLiteral("error"), message);
    record.insert(QStringLiteral("status"), 400);
    record.insert(QStringLiteral("bodyBytes"), static_cast<qint64>(body.size()));
    // A plain frame's head is the request text itself.
    const std::string head =
        MaskedText(QString::fromLatin1(body.data(), static_cast<int>(std::min(body.size(), BodyMaskedBytes))))
            .toLatin1()
            .toStdString();
    record.insert(QStringLiteral("bodyHead"), Hex(head, BodyHeadBytes));
    // At most the first 4096 bytes of the opened text are decoded and masked.
    if (!openedText.empty())
        record.insert(QStringLiteral("text"),
                      MaskedText(QString::fromUtf8(openedText.data(),
                                                   static_cast<int>(std::min<size_t>(openedText.size(),
                                                                                     OpenedTextMaxChars)))));
    log->Write(record);
    HttpReply reply;
    // The reply to the agent holds only the message, never any part of its body.
    reply.status = 400;
    reply.contentType = "text/plain";
    reply.body = message.toStdString() + "\n";
    return reply;
}

HttpReply TestManagerService::UxTracker(const RequestContext& context, const std::string& body)
{
    QJsonObject record;
    record.insert(QStringLiteral("endpoint"), QString::fromStdString(context.endpoint));
    record.insert(QStringLiteral("remote"), QString::fromStdString(context.remote));
    std::string text;
    try {
        // The body goes through D1 and is cut at its first zero byte; any exception from D1
        // refuses the request.
        text = UpToFirstZero(D1(body));
    } catch (const std::exception& e) {
        return Error(record, QStringLiteral("cannot open the sealed body: ") + QString::fromLatin1(e.what()),
                     body);
    }
    QString usage;
    try {
        QXmlStreamReader reader(QByteArray::fromStdString(text));
        ReadRoot(&reader, QStringLiteral("uxTracking"));
        // ErrorOnUnexpectedElement turns a child element inside <uxTracking> into a parse error,
        // which ReadToEnd then turns into a refusal.
        usage = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        ReadToEnd(&reader);
    } catch (const BadRequest& e) {
        return Error(record, QString::fromStdString(e.what()), body, text);
    }
    record.insert(QStringLiteral("kind"), QStringLiteral("uxTracking"));
    record.insert(QStringLiteral("text"), usage);
    record.insert(QStringLiteral("status"), 200);
    log->Write(record);
    HttpReply reply;
    reply.contentType = "text/plain";
    return reply;
}

HttpReply TestManagerService::Feedback(const RequestContext& context, const std::string& body)
{
    QJsonObject record;
    record.insert(QStringLiteral("endpoint"), QString::fromStdString(context.endpoint));
    record.insert(QStringLiteral("remote"), QString::fromStdString(context.remote));
    QJsonObject texts;
    QXmlStreamAttributes attributes;
    try {
        // Feedback is read as plain XML, with no frame or seal. If a child name repeats, only its
        // last text is kept, because QJsonObject::insert replaces the earlier entry.
        QXmlStreamReader reader(QByteArray::fromStdString(body));
        ReadRoot(&reader, QStringLiteral("feedback"));
        attributes = reader.attributes();
        while (reader.readNextStartElement()) {
            const QString name = reader.name().toString();
            texts.insert(name, reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement));
        }
        ReadToEnd(&reader);
    } catch (const BadRequest& e) {
        // The body is also passed as the opened text, so the record holds its masked text as well
        // as its hex head.
        return Error(record, QString::fromStdString(e.what()), body, body);
    }
    record.insert(QStringLiteral("kind"), QStringLiteral("feedback"));
    record.insert(QStringLiteral("attributes"), AttributesForLog(attributes, *this));
    record.insert(QStringLiteral("texts"), texts);
    record.insert(QStringLiteral("status"), 200);
    log->Write(record);
    HttpReply reply;
    reply.contentType = "text/plain";
    return reply;
}

HttpReply TestManagerService::Page(const RequestContext& context)
{
    static const char* const head =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%1</title></head>\n<body>\n<h1>%1</h1>\n";
    QString title;
    QString text;
    if (context.endpoint == "/SignUp234.aspx") {
        title = QStringLiteral("Register a new user");
        text = QStringLiteral("<p>This stand-in test manager takes its accounts from its plan file. "
                              "Add an entry with \"userId\" and \"password\" to \"accounts\" and restart it.</p>");
    } else if (context.endpoint == "/ForgotPassword.aspx") {
        title = QStringLiteral("Forgot password");
        text = QStringLiteral("<p>Passwords are kept in the plan file that this stand-in test manager was "
                              "started with; look them up there.</p>");
    } else {
        title = QStringLiteral("Test manager (stand-in)");
        qint64 logins = 0;
        {
            // Only the counter is read under runsLock, which is released again before RunCount
            // takes it.
            std::lock_guard<std::mutex> guard(runsLock);
            logins = loginsSinceStart;
        }
        text = QStringLiteral("<p>Agents: %1 account(s), %2 agent plan(s), %3 run(s) open, %4 login(s) since "
                              "start.</p>\n"
                              "<p><a href=\"/SignUp234.aspx\">register new user</a> | "
                              "<a href=\"/ForgotPassword.aspx\">forgot password</a></p>")
                   .arg(plan.accounts.size())
                   .arg(plan.agents.size())
                   .arg(RunCount())
                   .arg(logins);
    }
    QJsonObject record;
    record.insert(QStringLiteral("endpoint"), QString::fromStdString(context.endpoint));
    record.insert(QStringLiteral("remote"), QString::fromStdString(context.remote));
    record.insert(QStringLiteral("kind"), QStringLiteral("page"));
    record.insert(QStringLiteral("status"), 200);
    log->Write(record);
    HttpReply reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = (QString::fromLatin1(head).arg(title) + text + QStringLiteral("\n</body></html>\n")).toStdString();
    return reply;
}

std::string TestManagerService::HttpError(const RequestContext& context, const std::string& method, int status,
                                          const std::string& detail)
{
    QString message;
    // Codes that are not listed get the generic message, and a non-empty detail follows after a
    // colon; 404 with no detail returns "no such page\n".
    switch (status) {
    case 404: message = QStringLiteral("no such page"); break;
    case 405: message = QStringLiteral("method not allowed"); break;
    case 408: message = QStringLiteral("request not received in time"); break;
    case 413: message = QStringLiteral("body too large"); break;
    case 415: message = QStringLiteral("multipart bodies are not accepted"); break;
    case 500: message = QStringLiteral("internal error"); break;
    default: message = QStringLiteral("request refused by the HTTP layer"); break;
    }
    if (!detail.empty())
        message += QStringLiteral(": ") + QString::fromStdString(detail);
    QJsonObject record;
    record.insert(QStringLiteral("endpoint"), QString::fromStdString(context.endpoint));
    record.insert(QStringLiteral("remote"), QString::fromStdString(context.remote));
    record.insert(QStringLiteral("kind"), QStringLiteral("error"));
    record.insert(QStringLiteral("method"), QString::fromStdString(method));
    record.insert(QStringLiteral("error"), message);
    record.insert(QStringLiteral("status"), status);
    log->Write(record);
    return message.toStdString() + "\n";
}
