/*
 * Start launches the manager, learns its address from the first line it prints and reads the
 * bearer token it wrote, filling address and apiToken. Call builds every request from those two
 * fields, so it only reaches the manager after Start has returned true. Enrol is a POST through
 * Call. Stop, also run by the destructor, ends the process.
 */
#pragma once

// Runs the fleet manager (testmanager without a plan) as a real process for a test, on the
// database URL given, and speaks its operator API over HTTP with the token it made.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

class FleetManager
{
public:
    struct Reply
    {
        int status = 0;
        QByteArray body;
        QJsonObject json;
    };

    // Starts it; false with error set when it does not come up. tokenFile: share one between
    // processes by giving the same path.
    bool Start(const QString& databaseUrl, const QStringList& extra = {}, const QString& tokenFile = QString())
    {
        // Without a usable temporary folder there is nowhere for the working directory, log or
        // default token file.
        if (!dir.isValid()) {
            error = QStringLiteral("no temporary folder");
            return false;
        }
        // By default the token lives in the temporary folder and goes away with it; a shared path
        // lets a second process read the same token.
        tokenPath = tokenFile.isEmpty() ? dir.filePath(QStringLiteral("api.token")) : tokenFile;
        process.setProgram(QStringLiteral(TESTMANAGER_PATH));
        process.setWorkingDirectory(dir.path());
        // Port 0 lets the system choose a free port, so the real address has to be read back from
        // the process's output.
        process.setArguments(QStringList{QStringLiteral("--db"), databaseUrl, QStringLiteral("--listen"),
                                         QStringLiteral("127.0.0.1:0"), QStringLiteral("--api-token-file"), tokenPath,
                                         QStringLiteral("--log"), LogPath()} +
                             extra);
        process.start();
        if (!process.waitForStarted(5000)) {
            error = QStringLiteral("testmanager did not start");
            return false;
        }
        QByteArray firstLine;
        QElapsedTimer waited;
        waited.start();
        // Polls every 100 ms, for 20 s at most, until a whole line has arrived; a process that
        // exits first hands its stderr back as the error.
        while (!firstLine.contains('\n') && waited.elapsed() < 20000) {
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
        address = QString::fromLatin1(firstLine.mid(prefix.size(), firstLine.indexOf('\n') - prefix.size()).trimmed());
        QFile token(tokenPath);
        if (!token.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("no token file");
            return false;
        }
        // Only the first line of the token file is used, trimmed of its line break.
        apiToken = token.readLine().trimmed();
        return true;
    }

    ~FleetManager() { Stop(); }

    void Stop()
    {
        // A polite terminate first, with 10 s to finish, and only then a kill.
        if (process.state() == QProcess::Running) {
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
        }
    }

    QString LogPath() const { return dir.filePath(QStringLiteral("requests.jsonl")); }

    // One API call; waits for its answer (at most timeoutMs).
    Reply Call(const QByteArray& method, const QString& path, const QByteArray& body = QByteArray(),
               const QByteArray& token = QByteArray("USE_OWN"), int timeoutMs = 20000)
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://") + address + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // The "USE_OWN" default stands for the token read at start; an empty token sends no
        // Authorization header at all, for calls made without credentials.
        const QByteArray bearer = token == "USE_OWN" ? apiToken : token;
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer);
        QNetworkReply* reply = network.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Whichever comes first, the finished reply or the timeout, ends the local loop.
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        Reply answer;
        // After a timeout the reply is aborted and the answer keeps status 0 with an empty body
        // and JSON, which callers see as no answer.
        if (reply->isFinished()) {
            answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answer.body = reply->readAll();
            // A body that is not a JSON object leaves json empty, while body still holds the raw
            // bytes.
            answer.json = QJsonDocument::fromJson(answer.body).object();
        } else {
            reply->abort();
        }
        reply->deleteLater();
        return answer;
    }

    // Enrols an agent; the program-name suffix to start its copy with ("-token...-host...").
    QString Enrol(const QString& name, const QStringList& tags = {}, int* id = nullptr)
    {
        const Reply reply = Call("POST", QStringLiteral("/api/v1/agents"),
                                 QJsonDocument(QJsonObject{{"name", name}, {"tags", QJsonArray::fromStringList(tags)}})
                                     .toJson());
        // Any status other than 201 yields an empty suffix, and *id is left untouched.
        if (reply.status != 201)
            return QString();
        if (id)
            *id = reply.json.value("id").toInt();
        const QString programName = reply.json.value("programName").toString();
        const QString prefix = QStringLiteral("NorvastelleRavidadIrerod");
        return programName.startsWith(prefix) ? programName.mid(prefix.size()) : QString();
    }

    // dir is declared first, so it is destroyed last, after the process that worked inside it.
    QTemporaryDir dir;
    QProcess process;
    QString address; // "127.0.0.1:PORT"
    QString tokenPath;
    QByteArray apiToken;
    QString error;
    QNetworkAccessManager network;
};
