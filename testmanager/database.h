#pragma once

// One connection to the fleet manager's database, SQLite or PostgreSQL, behind one small
// interface: statements with numbered parameters ($1, $2, ...) in, rows of texts out. The SQL
// above it is written once for both, apart from the few statements where their dialects differ.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

enum class SqlDialect { Sqlite, Postgres };

// A failed statement or connection. The kind says what the caller may do about it.
class DatabaseError : public std::runtime_error
{
public:
    enum class Kind {
        Unavailable, // the database cannot be reached or is busy: try again later
        Conflict,    // a unique key is taken
        Other,       // anything else (a fault in the statement, a full disk, ...)
    };
    DatabaseError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    const Kind kind;
};

// A parameter: SQL NULL, an integer, a number or a text.
using SqlParam = std::variant<std::monostate, int64_t, double, std::string>;
using SqlParams = std::vector<SqlParam>;

// A value read back: empty for SQL NULL, else its text (integers as decimal digits, numbers in
// the shortest text that reads back the same).
using SqlValue = std::optional<std::string>;

struct SqlResult
{
    std::vector<std::vector<SqlValue>> rows;
    int64_t affectedRows = 0; // rows changed by an INSERT, UPDATE or DELETE

    bool Empty() const { return rows.empty(); }
    bool IsNull(size_t row, size_t column) const { return !rows.at(row).at(column).has_value(); }
    // The value as text; empty for NULL.
    std::string Text(size_t row, size_t column) const { return rows.at(row).at(column).value_or(std::string()); }
    // The value as a whole number; fallback for NULL.
    int64_t Int(size_t row, size_t column, int64_t fallback = 0) const;
    // The value as a number; NaN for NULL.
    double Number(size_t row, size_t column) const;
};

class Database
{
public:
    virtual ~Database() = default;
    virtual SqlDialect Dialect() const = 0;
    // Runs one statement; $1 ... $n in the text take the parameters in order. Throws
    // DatabaseError.
    virtual SqlResult Exec(const std::string& sql, const SqlParams& params = SqlParams()) = 0;
    // Runs several statements separated by semicolons, without parameters (schema changes).
    virtual void ExecScript(const std::string& sql) = 0;
    // Starts a transaction. A writing one takes SQLite's write lock at once, so that two
    // writers never both hold a read lock and then wait for each other's.
    virtual void Begin(bool writes) = 0;
    void Commit() { Exec("COMMIT"); }
    void Rollback();
    // False once the connection is known to be broken; the pool then drops it.
    virtual bool Usable() const = 0;
};

// "sqlite:PATH" opens (or creates) an SQLite file in write-ahead-log mode; anything else is a
// libpq connection string ("postgresql://...", "host=... dbname=..."). Throws DatabaseError.
std::unique_ptr<Database> OpenDatabase(const std::string& url);

// The URL with any password in it replaced by "***", for messages and logs.
std::string UrlForDisplay(const std::string& url);

// Rolls back on destruction unless committed.
class Transaction
{
public:
    Transaction(Database* database, bool writes) : database(database) { database->Begin(writes); }
    ~Transaction()
    {
        if (!done)
            database->Rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit()
    {
        database->Commit();
        done = true;
    }

private:
    Database* const database;
    bool done = false;
};
