#include "testmanager/sqlitedatabase.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <thread>

namespace {

// The shortest text that reads back as the same double.
std::string NumberText(double value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

class Statement
{
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* statement = nullptr;
};

} // namespace

SqliteDatabase::SqliteDatabase(const std::string& path) : path(path)
{
    const int opened = sqlite3_open_v2(path.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        sqlite3_close(db);
        db = nullptr;
        throw DatabaseError(DatabaseError::Kind::Other, "cannot open SQLite file " + path + ": " + message);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    // WAL: readers never wait for the writer; NORMAL: a commit survives a crash of this process
    // (the log is written before the commit returns) and loses at most the last commits on a
    // power cut, at a fraction of FULL's fsyncs.
    // Switching a new file to WAL takes a lock that SQLite does not wait for with the busy
    // handler: two processes opening the same new file at once may see "database is locked".
    // Try again for as long as the busy handler would wait.
    for (int waitedMs = 0;; waitedMs += 10) {
        try {
            ExecScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
            break;
        } catch (const DatabaseError& e) {
            if (e.kind != DatabaseError::Kind::Unavailable || waitedMs >= BusyTimeoutMs) {
                sqlite3_close(db);
                db = nullptr;
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

SqliteDatabase::~SqliteDatabase()
{
    sqlite3_close_v2(db);
}

void SqliteDatabase::Fail(int code, const std::string& what) const
{
    const int primary = code & 0xff;
    DatabaseError::Kind kind = DatabaseError::Kind::Other;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        kind = DatabaseError::Kind::Unavailable;
    else if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
        kind = DatabaseError::Kind::Conflict;
    throw DatabaseError(kind, "SQLite " + path + ": " + sqlite3_errmsg(db) + " (" + what + ")");
}

SqlResult SqliteDatabase::Exec(const std::string& sql, const SqlParams& params)
{
    Statement statement;
    const int prepared = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement.statement,
                                            nullptr);
    if (prepared != SQLITE_OK)
        Fail(prepared, sql.substr(0, 80));
    for (size_t i = 0; i < params.size(); ++i) {
        // "$N" is a named parameter to SQLite; find its slot by name, so that the numbers may
        // appear in any order and more than once.
        const std::string name = "$" + std::to_string(i + 1);
        const int index = sqlite3_bind_parameter_index(statement.statement, name.c_str());
        if (index == 0)
            continue;
        const SqlParam& param = params[i];
        int bound = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(param))
            bound = sqlite3_bind_null(statement.statement, index);
        else if (const int64_t* integer = std::get_if<int64_t>(&param))
            bound = sqlite3_bind_int64(statement.statement, index, *integer);
        else if (const double* number = std::get_if<double>(&param))
            bound = sqlite3_bind_double(statement.statement, index, *number);
        else {
            const std::string& text = std::get<std::string>(param);
            bound = sqlite3_bind_text(statement.statement, index, text.data(), static_cast<int>(text.size()),
                                      SQLITE_TRANSIENT);
        }
        if (bound != SQLITE_OK)
            Fail(bound, "binding " + name);
    }
    SqlResult result;
    const int columns = sqlite3_column_count(statement.statement);
    for (;;) {
        const int stepped = sqlite3_step(statement.statement);
        if (stepped == SQLITE_DONE)
            break;
        if (stepped != SQLITE_ROW)
            Fail(stepped, sql.substr(0, 80));
        std::vector<SqlValue> row(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(statement.statement, c)) {
            case SQLITE_NULL:
                break;
            case SQLITE_INTEGER:
                row[static_cast<size_t>(c)] = std::to_string(sqlite3_column_int64(statement.statement, c));
                break;
            case SQLITE_FLOAT:
                row[static_cast<size_t>(c)] = NumberText(sqlite3_column_double(statement.statement, c));
                break;
            default: {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement.statement, c));
                const int length = sqlite3_column_bytes(statement.statement, c);
                row[static_cast<size_t>(c)] = bytes ? std::string(bytes, static_cast<size_t>(length)) : std::string();
                break;
            }
            }
        }
        result.rows.push_back(std::move(row));
    }
    if (!sqlite3_stmt_readonly(statement.statement))
        result.affectedRows = sqlite3_changes64(db);
    return result;
}

void SqliteDatabase::ExecScript(const std::string& sql)
{
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    if (code != SQLITE_OK)
        Fail(code, sql.substr(0, 80));
}

void SqliteDatabase::Begin(bool writes)
{
    Exec(writes ? "BEGIN IMMEDIATE" : "BEGIN");
}
