#pragma once

// A throw-away PostgreSQL cluster for a test: initdb in a temporary folder, a server that listens
// only on a Unix socket in that folder, stopped and removed when the object goes. Uses the
// server binaries of Debian's postgresql package (/usr/lib/postgresql/VERSION/bin). PostgreSQL
// refuses to run as root; as root the cluster is made and run as the "postgres" user.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

class PgCluster
{
public:
    // The folder of initdb and pg_ctl, newest version first; empty when none is installed.
    static QString BinDir()
    {
        const QDir root(QStringLiteral("/usr/lib/postgresql"));
        QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(),
                  [](const QString& a, const QString& b) { return a.toDouble() > b.toDouble(); });
        for (const QString& version : versions) {
            const QString bin = root.filePath(version + QStringLiteral("/bin"));
            if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable() &&
                QFileInfo(bin + QStringLiteral("/pg_ctl")).isExecutable())
                return bin;
        }
        return QString();
    }

    // Makes and starts the cluster; false with error set when it cannot.
    bool Start()
    {
        bin = BinDir();
        if (bin.isEmpty()) {
            error = QStringLiteral("no PostgreSQL server binaries under /usr/lib/postgresql (package postgresql)");
            return false;
        }
        if (!dir.isValid()) {
            error = QStringLiteral("no temporary folder");
            return false;
        }
        if (geteuid() == 0) {
            const passwd* user = getpwnam("postgres");
            if (!user) {
                error = QStringLiteral("running as root and there is no \"postgres\" user to run the server as");
                return false;
            }
            runAs = QStringLiteral("postgres");
            if (chown(QFile::encodeName(dir.path()).constData(), user->pw_uid, user->pw_gid) != 0) {
                error = QStringLiteral("cannot hand the temporary folder to the postgres user");
                return false;
            }
        }
        // No fsync: the cluster lives for one test run.
        if (!Tool(QStringLiteral("initdb"),
                  {QStringLiteral("-D"), DataDir(), QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-U"),
                   User(), QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
                   QStringLiteral("--no-sync")},
                  120000))
            return false;
        return Resume();
    }

    // Starts the stopped server again on the same data.
    bool Resume()
    {
        const QString options = QStringLiteral("-k %1 -c listen_addresses='' -p %2 -F -c max_connections=200")
                                    .arg(dir.path())
                                    .arg(Port);
        return Tool(QStringLiteral("pg_ctl"),
                    {QStringLiteral("-D"), DataDir(), QStringLiteral("-o"), options, QStringLiteral("-l"),
                     dir.filePath(QStringLiteral("server.log")), QStringLiteral("-w"), QStringLiteral("-t"),
                     QStringLiteral("60"), QStringLiteral("start")},
                    90000);
    }

    // Stops the server at once (open connections are cut, as when a server fails).
    bool Stop()
    {
        return Tool(QStringLiteral("pg_ctl"),
                    {QStringLiteral("-D"), DataDir(), QStringLiteral("-m"), QStringLiteral("immediate"),
                     QStringLiteral("-w"), QStringLiteral("stop")},
                    60000);
    }

    ~PgCluster()
    {
        if (!bin.isEmpty() && QFileInfo::exists(DataDir() + QStringLiteral("/postmaster.pid")))
            Stop();
    }

    // Makes an empty database in the cluster with its own client program.
    bool CreateDatabase(const QString& name)
    {
        return Tool(QStringLiteral("createdb"),
                    {QStringLiteral("-h"), dir.path(), QStringLiteral("-p"), QString::number(Port), QStringLiteral("-U"),
                     User(), name},
                    30000);
    }

    // A libpq connection string for a database of the cluster.
    QString ConnectionString(const QString& database = QStringLiteral("postgres")) const
    {
        return QStringLiteral("host=%1 port=%2 user=%3 dbname=%4").arg(dir.path()).arg(Port).arg(User(), database);
    }

    QString error;

private:
    static constexpr int Port = 5432; // names the socket file in our own folder only
    static QString User() { return QStringLiteral("fleet"); }
    QString DataDir() const { return dir.filePath(QStringLiteral("data")); }

    bool Tool(const QString& name, const QStringList& arguments, int timeoutMs)
    {
        QProcess process;
        const QString path = bin + QLatin1Char('/') + name;
        if (runAs.isEmpty()) {
            process.start(path, arguments);
        } else {
            process.start(QStringLiteral("runuser"),
                          QStringList{QStringLiteral("-u"), runAs, QStringLiteral("--"), path} + arguments);
        }
        if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            error = name + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError()) +
                    QString::fromLocal8Bit(process.readAllStandardOutput());
            process.kill();
            process.waitForFinished(1000);
            return false;
        }
        return true;
    }

    QTemporaryDir dir;
    QString bin;
    QString runAs;
};
