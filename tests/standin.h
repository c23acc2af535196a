#pragma once

// Runs the stand-in test manager as a real process for a test: a plan given as JSON, a port of
// its own (0: any free one), and its request log read back as JSON objects.

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

class StandInManager
{
public:
    // Starts the server; returns false (with error set) when it does not come up.
    bool Start(const QJsonObject& plan, const QString& listen = QStringLiteral("127.0.0.1:0"))
    {
        if (!dir.isValid()) {
            error = QStringLiteral("no temporary directory");
            return false;
        }
        QFile planFile(dir.filePath(QStringLiteral("plan.json")));
        if (!planFile.open(QIODevice::WriteOnly) || planFile.write(QJsonDocument(plan).toJson()) < 0) {
            error = QStringLiteral("cannot write the plan");
            return false;
        }
        planFile.close();
        startedPlan = plan;
        process.setProgram(QStringLiteral(TESTMANAGER_PATH));
        process.setArguments({QStringLiteral("--listen"), listen, QStringLiteral("--plan"),
                              planFile.fileName(), QStringLiteral("--log"), LogPath()});
        process.start();
        if (!process.waitForStarted(5000)) {
            error = QStringLiteral("testmanager did not start");
            return false;
        }
        QByteArray firstLine;
        QElapsedTimer waited;
        waited.start();
        while (!firstLine.contains('\n') && waited.elapsed() < 10000) {
            if (process.state() != QProcess::Running) {
                error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
                return false;
            }
            process.waitForReadyRead(100);
            firstLine += process.readAllStandardOutput();
        }
        const QByteArray prefix("listening on ");
        if (!firstLine.startsWith(prefix)) {
            error = QStringLiteral("unexpected first line: ") + QString::fromLocal8Bit(firstLine);
            return false;
        }
        address = QString::fromLatin1(firstLine.mid(prefix.size()).trimmed());
        return true;
    }

    ~StandInManager()
    {
        if (process.state() == QProcess::Running) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
        }
    }

    QString LogPath() const { return dir.filePath(QStringLiteral("requests.jsonl")); }

    QList<QJsonObject> Records() const
    {
        QList<QJsonObject> records;
        QFile log(LogPath());
        if (!log.open(QIODevice::ReadOnly))
            return records;
        for (const QByteArray& line : log.readAll().split('\n')) {
            const QJsonDocument document = QJsonDocument::fromJson(line);
            if (document.isObject())
                records.append(document.object());
        }
        return records;
    }

    // The plan's label of the account with this token ("accounts[1]"); empty when none has it.
    // The log shows tokens only masked, but names the account of each login.
    QString AccountOfToken(const char* token) const
    {
        const QJsonArray accounts = startedPlan.value(QLatin1String("accounts")).toArray();
        for (int i = 0; i < accounts.size(); ++i) {
            if (accounts.at(i).toObject().value(QLatin1String("token")).toString() == QLatin1String(token))
                return QStringLiteral("accounts[%1]").arg(i);
        }
        return QString();
    }

    // The run id the stand-in gave the agent that logged in with this token; empty before.
    QString RunIdOfToken(const char* token) const
    {
        const QString account = AccountOfToken(token);
        if (account.isEmpty())
            return QString();
        for (const QJsonObject& login : RecordsOfKind(QStringLiteral("loginPing"))) {
            if (login.value("account").toString() == account)
                return login.value("answer").toObject().value("runId").toString();
        }
        return QString();
    }

    QList<QJsonObject> RecordsOfKind(const QString& kind) const
    {
        QList<QJsonObject> matching;
        for (const QJsonObject& record : Records()) {
            if (record.value(QLatin1String("kind")).toString() == kind)
                matching.append(record);
        }
        return matching;
    }

    // Run pings of the run that reached the stand-in after one time and before another.
    int RunPingsBetween(const QString& runId, const QDateTime& after, const QDateTime& before) const
    {
        int count = 0;
        for (const QJsonObject& ping : RecordsOfKind(QStringLiteral("runPing"))) {
            const QDateTime time = Time(ping);
            if (ping.value(QLatin1String("runId")).toString() == runId && time > after && time < before)
                ++count;
        }
        return count;
    }

    static QDateTime Time(const QJsonObject& record)
    {
        return QDateTime::fromString(record.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    }

    QTemporaryDir dir;
    QProcess process;
    QString address; // "127.0.0.1:PORT"
    QString error;
    QJsonObject startedPlan;
};
