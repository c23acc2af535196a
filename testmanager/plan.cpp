/*
 * Parses a JSON test plan into a Plan holding global settings with defaults, a required list of
 * accounts, and optional agents, each with a list of timed signals or deliberately broken replies.
 * Every field read goes through ObjectReader, which throws PlanError with a path prefix such as
 * "agents[1].signals[0]: " at the first problem, so parsing either returns a whole plan or throws.
 * Accounts are read before agents because each agent must match an existing account. FindAccount
 * and FindAgent then look up logins and agents in a parsed plan and return pointers into its
 * lists, so the plan must outlive those pointers.
 */
#include "testmanager/plan.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

#include <cmath>

namespace {

// Status texts used when the plan leaves out the matching field.
const char* const DefaultMinimalGuiStatus = "Logged in to the test manager";
const char* const DefaultBadLoginStatus = "Wrong user id or password";
const char* const DefaultUnknownRunStatus = "The test manager does not know this run; logging in again";

// Longest accepted ping period: one day, in seconds.
constexpr int MaxPingPeriodS = 86400;

// Maps each plan spelling to a BrokenReply kind. ReadItem and BrokenReplyName both search this
// table, so a kind added here becomes both readable and printable.
const struct
{
    BrokenReply kind;
    const char* name;
} brokenReplyNames[] = {
    {BrokenReply::Empty, "empty"},
    {BrokenReply::ShortBody, "shortBody"},
    {BrokenReply::BadLength, "badLength"},
    {BrokenReply::BadPadding, "badPadding"},
    {BrokenReply::BrokenXml, "brokenXml"},
};

QString Quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Reads the fields of one JSON object, refusing unknown ones so that a misspelt field name
// does not silently fall back to a default.
class ObjectReader
{
public:
    // An empty where means the top level, so Fail then adds no path prefix.
    ObjectReader(const QJsonValue& value, const QString& where) : where(where)
    {
        if (!value.isObject())
            Fail(QStringLiteral("must be an object"));
        object = value.toObject();
    }

    [[noreturn]] void Fail(const QString& what) const
    {
        throw PlanError(where.isEmpty() ? what : where + QStringLiteral(": ") + what);
    }

    bool Has(const char* name) const { return object.contains(QLatin1String(name)); }

    // Rejects the whole object at its first key not in known. For example, "pingPeriod" fails
    // instead of being ignored in favour of "pingPeriodS".
    void CheckKnownFields(const QStringList& known) const
    {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!known.contains(it.key()))
                Fail(QStringLiteral("unknown field ") + Quoted(it.key()));
        }
    }

    // A missing field yields fallback, but an explicit JSON null is not undefined and fails the
    // string check, so null never means "use the default".
    QString String(const char* name, bool required, const QString& fallback = QString()) const
    {
        const QJsonValue value = object.value(QLatin1String(name));
        if (value.isUndefined()) {
            if (required)
                Fail(QStringLiteral("missing field ") + Quoted(QLatin1String(name)));
            return fallback;
        }
        if (!value.isString())
            Fail(QStringLiteral("field ") + Quoted(QLatin1String(name)) +
                 QStringLiteral(" must be a string"));
        return value.toString();
    }

    QString NonEmptyString(const char* name) const
    {
        const QString text = String(name, true);
        if (text.isEmpty())
            Fail(QStringLiteral("field ") + Quoted(QLatin1String(name)) +
                 QStringLiteral(" must not be empty"));
        return text;
    }

    // Only JSON numbers pass, so a quoted "5" is rejected rather than converted.
    double Number(const char* name, bool required, double fallback) const
    {
        const QJsonValue value = object.value(QLatin1String(name));
        if (value.isUndefined()) {
            if (required)
                Fail(QStringLiteral("missing field ") + Quoted(QLatin1String(name)));
            return fallback;
        }
        if (!value.isDouble())
            Fail(QStringLiteral("field ") + Quoted(QLatin1String(name)) +
                 QStringLiteral(" must be a number"));
        return value.toDouble();
    }

    int PingPeriod(int fallback) const { return WholeSeconds("pingPeriodS", fallback); }

    // The fallback goes through the same check as a given value. 30 passes, while 2.5 fails the
    // floor test and -1 or 86401 fail the range test.
    int WholeSeconds(const char* name, int fallback) const
    {
        const double value = Number(name, false, fallback);
        if (value < 0 || value > MaxPingPeriodS || std::floor(value) != value)
            Fail(QStringLiteral("field ") + Quoted(QLatin1String(name)) +
                 QStringLiteral(" must be a whole number of seconds from 0 to ") + QString::number(MaxPingPeriodS));
        return static_cast<int>(value);
    }

    // A missing optional array reads as empty, so loops over it simply do nothing.
    QJsonArray Array(const char* name, bool required) const
    {
        const QJsonValue value = object.value(QLatin1String(name));
        if (value.isUndefined()) {
            if (required)
                Fail(QStringLiteral("missing field ") + Quoted(QLatin1String(name)));
            return QJsonArray();
        }
        if (!value.isArray())
            Fail(QStringLiteral("field ") + Quoted(QLatin1String(name)) +
                 QStringLiteral(" must be an array"));
        return value.toArray();
    }

    QString where;
    QJsonObject object;
};

// The top-level element names of a signal text; throws when it is not one or more whole,
// well-formed elements.
QStringList SignalElementNames(const ObjectReader& reader, const std::string& xml)
{
    // The wrapper element lets several sibling elements parse as one document, and depth 1 is
    // directly inside it. For example, "<a/><b><c/></b>" yields ["a", "b"], since c is at depth 2.
    const QByteArray wrapped = "<plan>" + QByteArray::fromStdString(xml) + "</plan>";
    QXmlStreamReader xmlReader(wrapped);
    QStringList names;
    int depth = 0;
    while (!xmlReader.atEnd()) {
        const QXmlStreamReader::TokenType token = xmlReader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (depth == 1)
                names.append(xmlReader.name().toString());
            ++depth;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        } else if (token == QXmlStreamReader::Characters && depth == 1 &&
                   !xmlReader.isWhitespace()) {
            // Non-whitespace text between the top-level elements fails, so "<a/>x<b/>" is
            // rejected.
            reader.Fail(QStringLiteral("field \"xml\" has text outside its elements"));
        }
    }
    // A parse error ends the loop through atEnd, so the error is checked only after the loop.
    if (xmlReader.hasError())
        reader.Fail(QStringLiteral("field \"xml\" is not well-formed XML: ") + xmlReader.errorString());
    if (names.isEmpty())
        reader.Fail(QStringLiteral("field \"xml\" holds no element"));
    return names;
}

PlannedItem ReadItem(const QJsonValue& value, const QString& where)
{
    const ObjectReader reader(value, where);
    reader.CheckKnownFields({QStringLiteral("afterS"), QStringLiteral("xml"), QStringLiteral("brokenReply")});
    PlannedItem item;
    item.afterS = reader.Number("afterS", true, 0);
    // The comparison is negated so that a NaN also fails, and isfinite rejects infinity.
    if (!(item.afterS >= 0) || !std::isfinite(item.afterS))
        reader.Fail(QStringLiteral("field \"afterS\" must not be negative"));
    // Equal answers mean both fields or neither are present, and both cases are errors.
    if (reader.Has("xml") == reader.Has("brokenReply"))
        reader.Fail(QStringLiteral("needs exactly one of \"xml\" and \"brokenReply\""));
    if (reader.Has("xml")) {
        item.xml = reader.NonEmptyString("xml").toStdString();
        // The text must be non-empty before the XML check, which then records its top-level
        // element names.
        item.elementNames = SignalElementNames(reader, item.xml);
        return item;
    }
    const QString name = reader.String("brokenReply", true);
    QStringList names;
    // Every name is collected for the error message while the loop looks for a match. A duplicate
    // name would let a later entry win.
    for (const auto& entry : brokenReplyNames) {
        names.append(QLatin1String(entry.name));
        if (name == QLatin1String(entry.name))
            item.broken = entry.kind;
    }
    // A kind still equal to None here means no table entry matched the given name.
    if (item.broken == BrokenReply::None)
        reader.Fail(QStringLiteral("field \"brokenReply\" must be one of ") + names.join(QStringLiteral(", ")));
    return item;
}

// An account is either a token alone, or a user id and a password together. A token mixed with
// either of the others is an error.
PlanAccount ReadAccount(const QJsonValue& value, const QString& where)
{
    const ObjectReader reader(value, where);
    reader.CheckKnownFields({QStringLiteral("userId"), QStringLiteral("password"), QStringLiteral("token")});
    PlanAccount account;
    if (reader.Has("token")) {
        if (reader.Has("userId") || reader.Has("password"))
            reader.Fail(QStringLiteral("needs \"userId\" and \"password\", or \"token\", not both"));
        account.token = reader.NonEmptyString("token");
        return account;
    }
    // If only one of the pair is present, the NonEmptyString calls below report which one is
    // missing.
    if (!reader.Has("userId") && !reader.Has("password"))
        reader.Fail(QStringLiteral("needs \"userId\" and \"password\", or \"token\""));
    account.userId = reader.NonEmptyString("userId");
    account.password = reader.NonEmptyString("password");
    return account;
}

// Reads plan.accounts and the plan defaults, so ParsePlan must fill those before calling this.
PlanAgent ReadAgent(const QJsonValue& value, const QString& where, const Plan& plan)
{
    const ObjectReader reader(value, where);
    reader.CheckKnownFields({QStringLiteral("userId"), QStringLiteral("userDefinedAgentId"),
                             QStringLiteral("token"), QStringLiteral("pingPeriodS"),
                             QStringLiteral("minimalGuiStatus"), QStringLiteral("signals")});
    PlanAgent agent;
    agent.label = where;
    if (reader.Has("token")) {
        if (reader.Has("userId") || reader.Has("userDefinedAgentId"))
            reader.Fail(QStringLiteral("is known by \"userId\" (and \"userDefinedAgentId\") or by \"token\", not both"));
        agent.token = reader.NonEmptyString("token");
        bool known = false;
        // An agent identified by token needs an account with that same token.
        for (const PlanAccount& account : plan.accounts)
            known = known || account.token == agent.token;
        if (!known)
            reader.Fail(QStringLiteral("no account has the token ") + Quoted(agent.token));
    } else {
        if (!reader.Has("userId"))
            reader.Fail(QStringLiteral("needs \"userId\" or \"token\""));
        agent.userId = reader.NonEmptyString("userId");
        // hasAgentId tells an absent field apart from an empty one, because String returns an
        // empty fallback when the field is missing.
        agent.hasAgentId = reader.Has("userDefinedAgentId");
        agent.userDefinedAgentId = reader.String("userDefinedAgentId", false);
        bool known = false;
        // Only accounts without a token count as user-id accounts, so a token account never
        // vouches for a user-id agent.
        for (const PlanAccount& account : plan.accounts)
            known = known || (account.token.isEmpty() && account.userId == agent.userId);
        if (!known)
            reader.Fail(QStringLiteral("no account has the user id ") + Quoted(agent.userId));
    }
    // Fields the agent leaves out take the plan-wide values read earlier.
    agent.pingPeriodS = reader.PingPeriod(plan.pingPeriodS);
    agent.minimalGuiStatus = reader.String("minimalGuiStatus", false, plan.minimalGuiStatus);
    const QJsonArray items = reader.Array("signals", false);
    for (int i = 0; i < items.size(); ++i)
        agent.items.push_back(ReadItem(items.at(i), where + QStringLiteral(".signals[%1]").arg(i)));
    return agent;
}

// Agents are equal only if every identity field matches. The same user with and without a
// userDefinedAgentId counts as two agents, and so does the same user with two different ids.
bool SameAgent(const PlanAgent& a, const PlanAgent& b)
{
    return a.token == b.token && a.userId == b.userId && a.hasAgentId == b.hasAgentId &&
           a.userDefinedAgentId == b.userDefinedAgentId;
}

} // namespace

PlanError::PlanError(const QString& message) : std::runtime_error(message.toStdString()) {}

// Returns an empty string for None or for any kind missing from the table.
QString BrokenReplyName(BrokenReply kind)
{
    for (const auto& entry : brokenReplyNames) {
        if (entry.kind == kind)
            return QLatin1String(entry.name);
    }
    return QString();
}

Plan ParsePlan(const QByteArray& json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // offset is the byte position in json where parsing stopped.
    if (parseError.error != QJsonParseError::NoError)
        throw PlanError(QStringLiteral("invalid JSON at offset %1: %2")
                            .arg(parseError.offset)
                            .arg(parseError.errorString()));
    if (!document.isObject())
        throw PlanError(QStringLiteral("the top level must be an object"));

    const ObjectReader reader(document.object(), QString());
    reader.CheckKnownFields({QStringLiteral("pingPeriodS"), QStringLiteral("minimalGuiStatus"),
                             QStringLiteral("badLoginStatus"), QStringLiteral("unknownRunStatus"),
                             QStringLiteral("runExpiryGraceS"), QStringLiteral("accounts"),
                             QStringLiteral("agents")});
    Plan plan;
    // The plan-wide ping period defaults to 60 seconds when the field is absent.
    plan.pingPeriodS = reader.PingPeriod(60);
    // The grace period is held to the same whole-seconds range of 0 to 86400 as the ping period.
    plan.runExpiryGraceS = reader.WholeSeconds("runExpiryGraceS", DefaultRunExpiryGraceS);
    plan.minimalGuiStatus = reader.String("minimalGuiStatus", false, QLatin1String(DefaultMinimalGuiStatus));
    plan.badLoginStatus = reader.String("badLoginStatus", false, QLatin1String(DefaultBadLoginStatus));
    plan.unknownRunStatus = reader.String("unknownRunStatus", false, QLatin1String(DefaultUnknownRunStatus));

    const QJsonArray accounts = reader.Array("accounts", true);
    for (int i = 0; i < accounts.size(); ++i) {
        const QString where = QStringLiteral("accounts[%1]").arg(i);
        PlanAccount account = ReadAccount(accounts.at(i), where);
        // The label is the path within the plan, used later in agent error messages.
        account.label = where;
        // Each new account is compared with all earlier ones. The empty checks stop two user-id
        // accounts from clashing on their empty tokens, and two token accounts from clashing on
        // empty user ids.
        for (const PlanAccount& other : plan.accounts) {
            if (!account.token.isEmpty() && account.token == other.token)
                throw PlanError(where + QStringLiteral(": the token ") + Quoted(account.token) +
                                QStringLiteral(" is given twice"));
            if (!account.userId.isEmpty() && account.userId == other.userId)
                throw PlanError(where + QStringLiteral(": the user id ") + Quoted(account.userId) +
                                QStringLiteral(" is given twice"));
        }
        plan.accounts.push_back(account);
    }

    const QJsonArray agents = reader.Array("agents", false);
    for (int i = 0; i < agents.size(); ++i) {
        PlanAgent agent = ReadAgent(agents.at(i), QStringLiteral("agents[%1]").arg(i), plan);
        // Agents are checked with SameAgent, so a user can have at most one agent without a
        // userDefinedAgentId. FindAgent's fallback relies on this.
        for (const PlanAgent& other : plan.agents) {
            if (SameAgent(agent, other))
                throw PlanError(agent.label + QStringLiteral(": the same agent as ") + other.label);
        }
        plan.agents.push_back(agent);
    }
    return plan;
}

Plan ReadPlanFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PlanError(QStringLiteral("cannot read: ") + file.errorString());
    // Reads the whole file first; both a failed open and a bad plan surface as PlanError.
    return ParsePlan(file.readAll());
}

// A non-empty token takes precedence and userId and password are then ignored. Every failure
// writes *reason, so reason must point somewhere valid.
const PlanAccount* FindAccount(const Plan& plan, const QString& userId, const QString& password,
                               const QString& token, QString* reason)
{
    if (!token.isEmpty()) {
        for (const PlanAccount& account : plan.accounts) {
            if (account.token == token)
                return &account;
        }
        *reason = QStringLiteral("unknown token");
        return nullptr;
    }
    // Empty credentials are reported before any search, so an empty user id never matches
    // anything.
    if (userId.isEmpty() || password.isEmpty()) {
        *reason = QStringLiteral("no credentials");
        return nullptr;
    }
    for (const PlanAccount& account : plan.accounts) {
        // User ids are unique among accounts after parsing, so the first match is the only one,
        // and a wrong password stops the search there.
        if (account.token.isEmpty() && account.userId == userId) {
            if (account.password == password)
                return &account;
            *reason = QStringLiteral("wrong password");
            return nullptr;
        }
    }
    *reason = QStringLiteral("unknown user id");
    return nullptr;
}

// Returns null for an unknown token, or when the user has no agent that fits.
const PlanAgent* FindAgent(const Plan& plan, const QString& userId, const QString& agentId,
                           const QString& token)
{
    if (!token.isEmpty()) {
        for (const PlanAgent& agent : plan.agents) {
            if (agent.token == token)
                return &agent;
        }
        return nullptr;
    }
    const PlanAgent* anyAgentOfUser = nullptr;
    for (const PlanAgent& agent : plan.agents) {
        if (!agent.token.isEmpty() || agent.userId != userId)
            continue;
        // An exact userDefinedAgentId match wins at once. Failing that, the user's agent declared
        // without an id serves as the fallback. For example, with agents for user "u" with no id
        // and with id "x", asking for "x" returns the second and asking for "y" returns the first.
        if (agent.hasAgentId && agent.userDefinedAgentId == agentId)
            return &agent;
        if (!agent.hasAgentId)
            anyAgentOfUser = &agent;
    }
    return anyAgentOfUser;
}
