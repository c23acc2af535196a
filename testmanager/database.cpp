#include "testmanager/database.h"

#include "testmanager/postgresdatabase.h"
#include "testmanager/sqlitedatabase.h"

#include <cmath>
#include <cstdlib>
#include <regex>

int64_t SqlResult::Int(size_t row, size_t column, int64_t fallback) const
{
    const SqlValue& value = rows.at(row).at(column);
    if (!value)
        return fallback;
    return std::strtoll(value->c_str(), nullptr, 10);
}

double SqlResult::Number(size_t row, size_t column) const
{
    const SqlValue& value = rows.at(row).at(column);
    if (!value)
        return std::nan("");
    return std::strtod(value->c_str(), nullptr);
}

void Database::Rollback()
{
    // A rollback on a broken connection fails too; there is nothing left to undo then.
    try {
        Exec("ROLLBACK");
    } catch (const DatabaseError&) {
    }
}

std::unique_ptr<Database> OpenDatabase(const std::string& url)
{
    static const std::string sqlitePrefix = "sqlite:";
    if (url.rfind(sqlitePrefix, 0) == 0)
        return std::make_unique<SqliteDatabase>(url.substr(sqlitePrefix.size()));
    return std::make_unique<PostgresDatabase>(url);
}

std::string UrlForDisplay(const std::string& url)
{
    // postgresql://user:SECRET@host/...   and   ... password=SECRET ...   (also quoted)
    static const std::regex inUri(R"(^(postgres(?:ql)?://[^:/@]*:)[^@]*@)");
    static const std::regex keyword(R"((password\s*=\s*)('(?:[^'\\]|\\.)*'|\S*))", std::regex::icase);
    static const std::regex query(R"(([?&]password=)[^&]*)", std::regex::icase);
    std::string shown = std::regex_replace(url, inUri, "$1***@");
    shown = std::regex_replace(shown, query, "$1***");
    if (shown.find("://") == std::string::npos)
        shown = std::regex_replace(shown, keyword, "$1***");
    return shown;
}
