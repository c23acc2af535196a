#pragma once

#include "testmanager/plan.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QXmlStreamAttributes>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class RequestLog;

// What the HTTP layer sends back.
struct HttpReply
{
    int status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
};

// Where a request came from and which path it was sent to.
struct RequestContext
{
    std::string endpoint;
    std::string remote; // "address:port" of the peer
};

// The test manager's behaviour, apart from HTTP: opens and parses what agents send, keeps their
// runs, chooses the answers from the plan and writes one request-log record per request.
// Every entry point may be called from several threads at once.
class TestManagerService
{
public:
    // intervalLines, when given, gets one readable line per udpRxObservation (see IntervalLine).
    TestManagerService(Plan plan, RequestLog* log, FILE* intervalLines = nullptr);
    TestManagerService(const TestManagerService&) = delete;
    TestManagerService& operator=(const TestManagerService&) = delete;

    // "/AgentManager.ashx": a request frame in, a response chunk (sealed with key set 2) out.
    HttpReply AgentManager(const RequestContext& context, const std::string& body);
    // "/UxTracker.ashx": a usage text sealed with key set 1.
    HttpReply UxTracker(const RequestContext& context, const std::string& body);
    // "/FeedbackHandler.ashx": the plain feedback element.
    HttpReply Feedback(const RequestContext& context, const std::string& body);
    // "/", "/SignUp234.aspx", "/ForgotPassword.aspx".
    HttpReply Page(const RequestContext& context);
    // Logs a request that the HTTP layer refused before any handler saw it (unknown path,
    // oversized body, broken request line) or that failed unexpectedly (status 500, with the
    // exception's text as detail), and returns the text to send with the status.
    std::string HttpError(const RequestContext& context, const std::string& method, int status,
                          const std::string& detail = std::string());

    // Number of runs known: one per successful login, until the run expires.
    int RunCount();

    // How a file-name token appears in the request log: "#" and 8 hexadecimal digits of an
    // HMAC-SHA-256 of the token under a key drawn when the service starts, so that records of
    // one token can be told apart from others' within a log without the token being readable
    // (or guessable from a short hash by trying candidate tokens). Empty for an empty token.
    QString ShownToken(const QString& token) const;

    // The opened text of a refused request with the values of "Password" and
    // "AuthTokenForFileName" attributes masked (ShownToken), also where the text is cut short or
    // not XML at all.
    QString MaskedText(const QString& text) const;

    // One line for a person watching a demo: "HH:mm:ss  SOURCE -> port PORT  loss ...  jitter
    // ...  MOS ...", from the attributes of a udpRxObservation; only numbers and address
    // characters are taken from the agent's text.
    static std::string IntervalLine(const QXmlStreamAttributes& attributes);

private:
    struct Run
    {
        QString userId;
        QString userDefinedAgentId;
        QString token;
        QString account;                  // the plan's label of the account ("accounts[1]")
        const PlanAgent* agent = nullptr; // null: the plan has no entry for this agent
        std::chrono::steady_clock::time_point loginAt;
        std::chrono::steady_clock::time_point lastHeardAt; // the run's latest request
        std::chrono::seconds lifetime{0}; // silence after which the run is forgotten
        std::vector<bool> delivered; // per item of agent->items
    };

    // Signals of the plan that are due now, or one due broken reply (then nothing else).
    struct DueItems
    {
        std::string xml;
        QStringList elementNames;
        BrokenReply broken = BrokenReply::None;
    };

    HttpReply LoginPing(const QXmlStreamAttributes& attributes, QJsonObject* record);
    HttpReply RunPing(const QXmlStreamAttributes& attributes, QJsonObject* record);
    HttpReply OtherSignal(const QString& name, const QXmlStreamAttributes& attributes,
                          QJsonObject* record);

    // Takes the items of the run that are due; a broken reply is never taken when allowBroken is
    // false (the login reply must arrive whole, or the agent would log in again and again).
    // Call with runsLock held.
    static DueItems TakeDueItems(Run* run, bool allowBroken);
    void AddIdentity(const Run& run, QJsonObject* record) const;
    // The run with this id, noted as heard from now; null when there is none (never given, or
    // expired). Call with runsLock held.
    Run* FindRun(const QString& runId);
    // Forgets runs whose agents have been silent for longer than their lifetime; at most once a
    // second, so that the walk over all runs stays cheap. Call with runsLock held.
    void ForgetExpiredRuns();
    HttpReply Reply(const std::string& document, const DueItems& due, QJsonObject* answer,
                    QJsonObject* record);
    HttpReply Error(QJsonObject record, const QString& message, const std::string& body,
                    const std::string& openedText = std::string());

    const Plan plan;
    RequestLog* const log;
    FILE* const intervalLines;
    const QByteArray tokenKey; // for ShownToken
    std::mutex runsLock;
    QHash<QString, Run> runs; // by run id
    qint64 loginsSinceStart = 0;
    std::chrono::steady_clock::time_point lastExpirySweep;
};
