#include "manager/linkstatus.h"

#include <algorithm>

namespace {

// A time of day, with its date (yyyy-MM-dd) when it is not today's.
QString TimeOfDayText(const QDateTime& time)
{
    if (time.date() == QDate::currentDate())
        return time.toString(QStringLiteral("hh:mm:ss"));
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

} // namespace

void LinkStatus::NoteOutcome(const RequestOutcome& outcome, int requestTimeoutMs, qint64 maxReplyBytes)
{
    QString reason;
    if (outcome.refusedAsTooLarge) {
        reason = QStringLiteral("reply refused: longer than %1 bytes").arg(maxReplyBytes);
    } else if (outcome.refusedOverBudget) {
        reason = QStringLiteral("reply refused: the replies held would pass %1 bytes").arg(maxReplyBytes);
    } else if (outcome.abandonedAfterDeadline) {
        reason = outcome.answered ? QStringLiteral("reply not finished within %1 ms").arg(requestTimeoutMs)
                                  : QStringLiteral("no answer");
    } else if (outcome.answered) {
        if (outcome.httpStatus >= 200 && outcome.httpStatus < 300) {
            networkProblem.clear();
            networkProblemSince = QDateTime();
            return;
        }
        reason = QStringLiteral("HTTP status %1 %2").arg(outcome.httpStatus).arg(outcome.reasonPhrase).trimmed();
    } else if (outcome.error == QNetworkReply::ConnectionRefusedError) {
        reason = QStringLiteral("connection refused");
    } else if (outcome.error == QNetworkReply::HostNotFoundError) {
        reason = QStringLiteral("host not found");
    } else if (outcome.error == QNetworkReply::RemoteHostClosedError) {
        reason = QStringLiteral("connection closed without an answer");
    } else {
        reason = outcome.errorString;
    }
    if (reason != networkProblem) {
        networkProblem = reason;
        networkProblemSince = outcome.postedAt.isValid() ? outcome.postedAt : QDateTime::currentDateTime();
    }
}

void LinkStatus::NoteLoginRefused(const QString& text)
{
    loginRefused = true;
    loginRefusedText = text;
}

void LinkStatus::NoteLoginAccepted()
{
    loginRefused = false;
    loginRefusedText.clear();
}

// Why the agent-manager URL is not reached now ("no answer since ...", "connection refused
// since ..."), or empty. A request that has waited long for its answer comes first: it is what
// happens now.
QString LinkStatus::NetworkProblemNow(const LinkFacts& facts) const
{
    if (facts.oldestUnansweredMs >= 0 && facts.nowMs - facts.oldestUnansweredMs > facts.noAnswerNoticeMs) {
        // Earlier requests that went unanswered date the silence from the first of them.
        const QDateTime since = networkProblem == QLatin1String("no answer") && networkProblemSince.isValid()
                                    ? networkProblemSince
                                    : facts.oldestUnansweredAt;
        return QStringLiteral("no answer since ") + TimeOfDayText(since);
    }
    if (!networkProblem.isEmpty())
        return networkProblem + QStringLiteral(" since ") + TimeOfDayText(networkProblemSince);
    return QString();
}

// "HOST: reason" of what keeps the link from working, or empty.
QString LinkStatus::LinkProblem(const LinkFacts& facts) const
{
    QString problem = NetworkProblemNow(facts);
    if (problem.isEmpty() && loginRefused && facts.runId.isEmpty())
        problem = loginRefusedText.isEmpty() ? QStringLiteral("login refused")
                                             : QStringLiteral("login refused (%1)").arg(loginRefusedText);
    return problem.isEmpty() ? QString() : facts.host + QStringLiteral(": ") + problem;
}

QString LinkStatus::Status(const LinkFacts& facts) const
{
    if (!facts.enabled)
        return QStringLiteral("disabled");
    const QString problem = LinkProblem(facts);
    if (!facts.runId.isEmpty()) {
        const double sinceResponseS = (facts.nowMs - facts.lastPingResponseMs) / 1000.0;
        const QString status = QStringLiteral("last ping response %1/%2 seconds ago")
                                   .arg(QString::number(sinceResponseS, 'g', 6),
                                        QString::number(facts.pingPeriodMs / 1000.0, 'g', 6));
        return problem.isEmpty() ? status : status + QStringLiteral("; ") + problem;
    }
    if (facts.noAuthenticationInfo)
        return QStringLiteral("no authentication info to connect");
    if (!problem.isEmpty())
        return QStringLiteral("connecting... to ") + problem;
    if (facts.lastPingRequestMs == 0)
        return QStringLiteral("connecting...");
    return QStringLiteral("connecting... to ") + facts.host;
}

QString LinkStatus::MinimalGuiStatus(const LinkFacts& facts) const
{
    if (!facts.enabled)
        return facts.minimalGuiStatusText;
    if (!facts.runId.isEmpty()) {
        // A run ping leaves a period (and up to a tick) after the previous one; several periods
        // without a response mean the manager no longer answers, whatever its last text said.
        const double staleAfterMs = StalePingPeriods * std::max(facts.pingPeriodMs, 1000.0);
        if (facts.nowMs - facts.lastPingResponseMs > staleAfterMs)
            return ShortStatus(facts);
        return facts.minimalGuiStatusText;
    }
    // Not logged in: the manager's own last text (a refused login says why); until it has said
    // anything, what the link is doing.
    if (facts.minimalGuiStatusText.isEmpty() && facts.lastPingRequestMs != 0)
        return ShortStatus(facts);
    return facts.minimalGuiStatusText;
}

// The small status display has room for one short line: "HOST: what is wrong" when something
// is, else the status line.
QString LinkStatus::ShortStatus(const LinkFacts& facts) const
{
    const QString problem = LinkProblem(facts);
    return problem.isEmpty() ? Status(facts) : problem;
}
