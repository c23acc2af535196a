#pragma once

#include "testmanager/database.h"

struct pg_conn;

// One connection to a PostgreSQL server through libpq. Every statement has a deadline
// (StatementTimeoutMs), and so has the connection's start (ConnectTimeoutS), so that a server
// that has gone away costs a request seconds, not minutes.
class PostgresDatabase : public Database
{
public:
    static constexpr int ConnectTimeoutS = 5;
    static constexpr int StatementTimeoutMs = 10000;

    // Connects; throws DatabaseError (Unavailable when the server cannot be reached).
    explicit PostgresDatabase(const std::string& connectionString);
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    SqlDialect Dialect() const override { return SqlDialect::Postgres; }
    SqlResult Exec(const std::string& sql, const SqlParams& params = SqlParams()) override;
    void ExecScript(const std::string& sql) override;
    void Begin(bool writes) override;
    bool Usable() const override;

private:
    pg_conn* connection = nullptr;
};
