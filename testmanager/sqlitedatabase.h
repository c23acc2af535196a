#pragma once

#include "testmanager/database.h"

struct sqlite3;

// One connection to an SQLite file, in write-ahead-log mode (readers go on while one writer
// writes) and waiting up to BusyTimeoutMs for another connection's write lock.
class SqliteDatabase : public Database
{
public:
    static constexpr int BusyTimeoutMs = 5000;

    // Opens or creates the file; throws DatabaseError.
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    SqlDialect Dialect() const override { return SqlDialect::Sqlite; }
    SqlResult Exec(const std::string& sql, const SqlParams& params = SqlParams()) override;
    void ExecScript(const std::string& sql) override;
    void Begin(bool writes) override;
    bool Usable() const override { return true; }

private:
    [[noreturn]] void Fail(int code, const std::string& what) const;

    sqlite3* db = nullptr;
    const std::string path;
};
