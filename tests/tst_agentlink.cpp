// Real agent processes (offscreen) logging in to the real stand-in test manager, reached through
// the "host" parameter of their file names.

#include "core/common.h"
#include "core/logging.h"
#include "manager/cryptoprocedures.h"
#include "settings/settings.h"
#include "agentprocess.h"
#include "standin.h"
#include "testenvironment.h"

#include <QJsonArray>
#include <csignal>

namespace {

// The first account logs in with a user id and password, the second with a token alone. Each agent
// entry pairs one of them with a one-second ping period, so the tests see pings within a few
// seconds.
QJsonObject Plan()
{
    return QJsonObject{
        {"accounts", QJsonArray{QJsonObject{{"userId", "alice"}, {"password", "it's & more"}},
                                QJsonObject{{"token", "TOKEN42"}}}},
        {"agents", QJsonArray{QJsonObject{{"userId", "alice"}, {"pingPeriodS", 1}},
                              QJsonObject{{"token", "TOKEN42"}, {"pingPeriodS", 1}}}},
    };
}

} // namespace

class Tst_AgentLink : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start();
    }

    // The host comes from the file name and the credentials from the settings. Once two run pings
    // have arrived, the test checks that there was one login, carrying the settings' user id and
    // agent id, and that every run ping used the run id from that login's answer.
    void credentialsFromSettings()
    {
        StandInManager standIn;
        QVERIFY2(standIn.Start(Plan()), qPrintable(standIn.error));
        AgentProcess agent;
        // The password goes into the settings through E3_base64. Its plain text matches the first
        // account's password in the plan.
        const QMap<QString, QVariant> settings{
            {"TestManager_UserId", "alice"},
            {"TestManager_Password", QString::fromLatin1(E3_base64("it's & more").c_str())},
            {"TestManager_UserDefinedAgentId", "bench <2>"},
            {"UX_DontAskFeedback", 1}};
        QVERIFY(agent.Start(QStringLiteral("-host") + standIn.address, settings));

        // With a one-second ping period, a second run ping shows that the run keeps pinging after
        // its first ping.
        QTRY_VERIFY_WITH_TIMEOUT(standIn.RecordsOfKind("runPing").size() >= 2, 20000);
        const QList<QJsonObject> logins = standIn.RecordsOfKind("loginPing");
        // Exactly one login: the agent does not log in again while the run goes on.
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins.first().value("userId").toString(), QStringLiteral("alice"));
        QCOMPARE(logins.first().value("userDefinedAgentId").toString(), QStringLiteral("bench <2>"));
        const QString runId = logins.first().value("answer").toObject().value("runId").toString();
        QVERIFY(!runId.isEmpty());
        for (const QJsonObject& ping : standIn.RecordsOfKind("runPing"))
            QCOMPARE(ping.value("runId").toString(), runId);
        QCOMPARE(agent.process.state(), QProcess::Running);
    }

    // A token in the file name logs in without credentials, whatever the settings say.
    void tokenInFileName()
    {
        StandInManager standIn;
        QVERIFY2(standIn.Start(Plan()), qPrintable(standIn.error));
        AgentProcess agent;
        // TestManager_DisableConnection and a user id are set, yet the token must still log in.
        QVERIFY(agent.Start(QStringLiteral("-tokenTOKEN42-host") + standIn.address,
                            {{"TestManager_DisableConnection", 1}, {"TestManager_UserId", "alice"}}));
        QTRY_VERIFY_WITH_TIMEOUT(standIn.RecordsOfKind("runPing").size() >= 1, 20000);
        // first() assumes the login record is already in the log once a run ping has arrived.
        const QJsonObject login = standIn.RecordsOfKind("loginPing").first();
        const QJsonObject attributes = login.value("attributes").toObject();
        // The log masks tokens, so the login is matched through the plan's account label instead.
        QCOMPARE(login.value("account").toString(), standIn.AccountOfToken("TOKEN42"));
        // No credentials are sent alongside the token, even though the settings hold a user id.
        QCOMPARE(attributes.value("UserId").toString(), QString());
        QCOMPARE(attributes.value("Password").toString(), QString());
        QVERIFY(!login.value("answer").toObject().value("runId").toString().isEmpty());
    }

    void disabledLinkStaysQuiet()
    {
        StandInManager standIn;
        QVERIFY2(standIn.Start(Plan()), qPrintable(standIn.error));
        AgentProcess agent;
        QVERIFY(agent.Start(QStringLiteral("-host") + standIn.address,
                            {{"TestManager_DisableConnection", 1},
                             {"TestManager_UserId", "alice"},
                             {"TestManager_Password", QString::fromLatin1(E3_base64("it's & more").c_str())}}));
        // Showing that nothing happens needs a fixed wait. Three seconds is three ping periods of
        // the plan.
        QTest::qWait(3000);
        QCOMPARE(standIn.RecordsOfKind("loginPing").size(), 0);
    }
};

// The test process needs no GUI: the agent under test runs as its own process.
QTEST_GUILESS_MAIN(Tst_AgentLink)
#include "tst_agentlink.moc"
