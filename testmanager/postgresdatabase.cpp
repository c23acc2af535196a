/*
 * Wraps one libpq connection behind the Database interface. The constructor opens it with a
 * connect deadline, then sets a per-statement deadline and UTC through Exec, so every later
 * statement shares those session settings. Exec sends all parameters as text and copies every row
 * into SqlValue strings, leaving NULL columns default-constructed. Any status other than
 * command-ok or tuples-ok becomes a DatabaseError whose kind KindOf derives from the connection
 * state and the SQLSTATE. ExecScript runs parameterless, possibly multi-statement text, and Begin
 * only opens a transaction.
 */
#include "testmanager/postgresdatabase.h"

#include <libpq-fe.h>

#include <charconv>
#include <memory>

namespace {

// to_chars without a precision gives the shortest text that reads back as the same double, e.g.
// 0.1 gives "0.1"; 32 bytes is more than any double's shortest form needs.
std::string NumberText(double value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Drops the trailing newlines and blanks that libpq messages end with; a null pointer gives an
// empty string.
std::string Trimmed(const char* text)
{
    std::string trimmed = text ? text : "";
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' '))
        trimmed.pop_back();
    return trimmed;
}

// What a failed result's SQLSTATE means to the caller (PostgreSQL's appendix "Error Codes").
DatabaseError::Kind KindOf(const PGresult* result, const pg_conn* connection)
{
    // A lost connection outranks the SQLSTATE: once the connection is no longer OK, any failure is
    // Unavailable, whatever the statement's code.
    if (PQstatus(connection) != CONNECTION_OK)
        return DatabaseError::Kind::Unavailable;
    // libpq can return a null result when it cannot build one, and then there is no SQLSTATE to
    // read either.
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (!state)
        return DatabaseError::Kind::Unavailable; // no answer from the server at all
    // Classes are matched by prefix below: rfind(x, 0) == 0 holds only when code starts with x, so
    // "08006" falls under "08" but "23505" does not.
    const std::string code = state;
    if (code == "23505")
        return DatabaseError::Kind::Conflict; // unique_violation
    // 08: connection exception; 57P: operator intervention (shutdown, cannot connect now);
    // 53: insufficient resources; 40001/40P01: serialization failure, deadlock (try again);
    // 57014: query cancelled (the statement's deadline).
    if (code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0 || code.rfind("53", 0) == 0 || code == "40001" ||
        code == "40P01" || code == "57014")
        return DatabaseError::Kind::Unavailable;
    // Anything else, e.g. a syntax error, is Other.
    return DatabaseError::Kind::Other;
}

// Lets unique_ptr call PQclear on every path, including the throw in Exec.
struct ResultDeleter
{
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPointer = std::unique_ptr<PGresult, ResultDeleter>;

} // namespace

PostgresDatabase::PostgresDatabase(const std::string& connectionString)
{
    // The connection string is expanded in place of "dbname"; its own connect_timeout, if any,
    // comes later and wins over ours.
    const std::string timeout = std::to_string(ConnectTimeoutS);
    // Keywords and values are parallel, null-terminated arrays; values points into timeout, which
    // must outlive the call.
    const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {timeout.c_str(), connectionString.c_str(), nullptr};
    connection = PQconnectdbParams(keywords, values, 1);
    // PQconnectdbParams returns null only when it cannot allocate the connection object.
    if (!connection)
        throw DatabaseError(DatabaseError::Kind::Unavailable, "PostgreSQL: out of memory");
    // The failed connection is still allocated and must be finished here, because a destructor
    // does not run for a constructor that throws; the message is copied first since PQfinish frees
    // it.
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string message = Trimmed(PQerrorMessage(connection));
        PQfinish(connection);
        connection = nullptr;
        throw DatabaseError(DatabaseError::Kind::Unavailable, "cannot connect to PostgreSQL: " + message);
    }
    // Notices (such as "relation already exists, skipping") are not for the manager's output.
    PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
    // Both settings last for the session, so every later statement, including those inside
    // transactions, gets the deadline and UTC timestamps; 10000 ms gives "SET statement_timeout =
    // 10000".
    Exec("SET statement_timeout = " + std::to_string(StatementTimeoutMs));
    Exec("SET TIME ZONE 'UTC'");
}

PostgresDatabase::~PostgresDatabase()
{
    if (connection)
        PQfinish(connection);
}

bool PostgresDatabase::Usable() const
{
    return connection && PQstatus(connection) == CONNECTION_OK;
}

SqlResult PostgresDatabase::Exec(const std::string& sql, const SqlParams& params)
{
    // texts owns each parameter's text and values points into it. texts is sized once and never
    // resized, so the c_str pointers stay valid until PQexecParams returns. A monostate parameter
    // stays a null pointer, which libpq sends as SQL NULL.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
        const SqlParam& param = params[i];
        if (std::holds_alternative<std::monostate>(param))
            continue;
        if (const int64_t* integer = std::get_if<int64_t>(&param))
            texts[i] = std::to_string(*integer);
        else if (const double* number = std::get_if<double>(&param))
            texts[i] = NumberText(*number);
        else
            texts[i] = std::get<std::string>(param);
        values[i] = texts[i].c_str();
    }
    // Null types let the server infer each parameter's type; null lengths and formats mean text
    // parameters, and the final 0 asks for text results.
    ResultPointer result(PQexecParams(connection, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                      values.data(), nullptr, nullptr, 0));
    // A null result, as on out of memory or a lost connection, counts as a fatal error.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // The result's own message may be empty, so the connection's message is the fallback.
        const std::string message =
            Trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection));
        throw DatabaseError(KindOf(result.get(), connection),
                            "PostgreSQL: " + (message.empty() ? Trimmed(PQerrorMessage(connection)) : message));
    }
    SqlResult answer;
    // A command without rows, such as INSERT, gives 0 rows and 0 columns, so answer.rows stays
    // empty.
    const int rows = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    answer.rows.reserve(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        std::vector<SqlValue> row(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            // The length comes from PQgetlength, so the copy does not depend on a terminating
            // zero.
            if (!PQgetisnull(result.get(), r, c))
                row[static_cast<size_t>(c)] =
                    std::string(PQgetvalue(result.get(), r, c), static_cast<size_t>(PQgetlength(result.get(), r, c)));
        }
        answer.rows.push_back(std::move(row));
    }
    // PQcmdTuples gives the count as text, e.g. "3" for an UPDATE of three rows, and an empty
    // string for commands that report none, which becomes 0.
    const char* tuples = PQcmdTuples(result.get());
    answer.affectedRows = tuples && *tuples ? std::stoll(tuples) : 0;
    return answer;
}

void PostgresDatabase::ExecScript(const std::string& sql)
{
    // PQexec without parameters accepts several statements in one string; it returns only the last
    // result, and nothing is handed back to the caller.
    ResultPointer result(PQexec(connection, sql.c_str()));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw DatabaseError(KindOf(result.get(), connection),
                            "PostgreSQL: " + Trimmed(result ? PQresultErrorMessage(result.get())
                                                            : PQerrorMessage(connection)));
}

// The writes flag has no effect here; every transaction starts with a plain BEGIN.
void PostgresDatabase::Begin(bool)
{
    Exec("BEGIN");
}
