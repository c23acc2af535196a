#pragma once

#include <QDateTime>
#include <QNetworkReply>
#include <QString>

// What a finished request to the agent manager tells of the link.
struct RequestOutcome
{
    bool answered = false; // an HTTP status line arrived
    int httpStatus = 0;
    QString reasonPhrase;
    bool refusedAsTooLarge = false;
    bool refusedOverBudget = false; // the replies held together would have passed the cap
    bool abandonedAfterDeadline = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QDateTime postedAt;
};

// The state of the link that the status texts are made of, as it is now.
struct LinkFacts
{
    bool enabled = false;
    QString runId; // empty while not logged in
    bool noAuthenticationInfo = false;
    double nowMs = 0; // time since start
    double lastPingRequestMs = 0;
    double lastPingResponseMs = 0;
    double pingPeriodMs = 60000;
    QString host;
    QString minimalGuiStatusText;
    // The oldest request still without an HTTP status: when it was posted (time since start; -1
    // for none) and at what time of day.
    double oldestUnansweredMs = -1;
    QDateTime oldestUnansweredAt;
    // A request unanswered this long counts as "no answer" before its deadline ends it.
    int noAnswerNoticeMs = 5000;
};

// The texts that tell the user what the link does: the test manager tab's status line and the
// small display of minimal mode. It remembers what went wrong since the last good answer (the
// reason and since when) and a refused login; the rest it is told with each question.
class LinkStatus
{
public:
    // A request ended: answered in full, the problem is gone; otherwise its reason, dated from
    // the first request that met it.
    void NoteOutcome(const RequestOutcome& outcome, int requestTimeoutMs, qint64 maxReplyBytes);
    // A badLogin came, with the manager's text; a pingResponse ends it.
    void NoteLoginRefused(const QString& text);
    void NoteLoginAccepted();

    // Before the first ping "connecting..."; then, while not logged in, "connecting... to HOST"
    // and what keeps it from logging in; logged in, "last ping response ..." followed by what
    // went wrong since, if anything did.
    QString Status(const LinkFacts& facts) const;
    // The manager's own text, except that once logged in and without a ping response for
    // StalePingPeriods ping periods, or before the manager has said anything, what the link is
    // doing: "HOST: what is wrong", or the status line.
    QString MinimalGuiStatus(const LinkFacts& facts) const;
    static constexpr int StalePingPeriods = 3;

private:
    QString NetworkProblemNow(const LinkFacts& facts) const;
    QString LinkProblem(const LinkFacts& facts) const;
    QString ShortStatus(const LinkFacts& facts) const;

    QString networkProblem;
    QDateTime networkProblemSince;
    bool loginRefused = false;
    QString loginRefusedText;
};
