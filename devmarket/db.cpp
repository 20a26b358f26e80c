/*
 * Wraps SQLite calls so that each failure comes back as a text error in a Result rather than as a
 * result code. The exec, rows and bytes calls compile and bind through prepare, step the statement
 * and let its owner finalize it on return; row is rows cut down to its first entry. Scripts skip
 * prepare and go straight to sqlite3_exec, which is also how Transaction sends BEGIN, COMMIT and
 * ROLLBACK. A Transaction keeps a reference to its Database, so the Database has to outlive it and
 * stay where it is.
 */
#include "db.hpp"

#include <memory>

#include <sqlite3.h>

namespace velotrix::devmarket::db {
namespace {

struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// SQLite keeps only the latest error of a connection, so this has to run before another call on
// the same handle replaces the message.
std::string failure(sqlite3* handle) { return std::string("database: ") + sqlite3_errmsg(handle); }

// Compiles one statement and binds the params from left to right to its placeholders. No tail
// pointer is passed, so text after the first statement is ignored.
Result<Statement> prepare(sqlite3* handle, std::string_view sql, std::initializer_list<Param> params) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed along because a string_view need not end in a zero byte.
    if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
        return std::unexpected(failure(handle));
    // Ownership starts before binding, so a bind that fails below still finalizes the statement on
    // return.
    Statement stmt(raw);
    // SQLite numbers its placeholders from 1, not 0.
    int index = 1;
    for (const auto& p : params) {
        int rc = SQLITE_OK;
        switch (p.kind()) {
            case Param::Kind::Null:
                rc = sqlite3_bind_null(raw, index);
                break;
            case Param::Kind::Integer:
                rc = sqlite3_bind_int64(raw, index, p.integer());
                break;
            case Param::Kind::Real:
                rc = sqlite3_bind_double(raw, index, p.real());
                break;
            case Param::Kind::Text:
                // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the viewed
                // string has to live only until the bind returns.
                rc = sqlite3_bind_text64(raw, index, p.text().data(), p.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case Param::Kind::Bytes:
                // An empty view may have a null data pointer, which SQLite would bind as NULL.
                // Pointing at "" keeps it a blob of length zero.
                rc = sqlite3_bind_blob64(raw, index, p.text().empty() ? "" : p.text().data(), p.text().size(),
                                         SQLITE_TRANSIENT);
                break;
        }
        if (rc != SQLITE_OK) return std::unexpected(failure(handle));
        ++index;
    }
    return stmt;
}

Json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, i);
        case SQLITE_NULL:
            return nullptr;
        // Text and blobs both land here. The text pointer is fetched before the byte count, since
        // fetching may convert the value and change its size. Using the count keeps zero bytes
        // inside the value.
        default: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
    }
}

}  // namespace

Result<Database> Database::open(const std::string& path) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite usually hands out a handle even when opening fails. Wrapping it before the check
    // means the error path closes it too, after the message was read.
    Database db(handle);
    if (rc != SQLITE_OK) return std::unexpected(handle ? failure(handle) : std::string("database: cannot open"));
    // A locked database is retried for up to 5000 ms before a call gives up as busy.
    sqlite3_busy_timeout(handle, 5000);
    // Foreign key checks are a setting of the connection, not of the file, so they have to be
    // switched on at each open.
    if (auto r = db.script("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"); !r)
        return std::unexpected(r.error());
    return db;
}

Database& Database::operator=(Database&& other) noexcept {
    // Without this test a self-move would close the handle and then keep using it.
    if (this != &other) {
        if (handle_) sqlite3_close(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Database::~Database() {
    if (handle_) sqlite3_close(handle_);
}

Result<void> Database::script(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = std::string("database: ") + (message ? message : "error");
        // SQLite allocated the message, so sqlite3_free has to release it, after the text was
        // copied.
        sqlite3_free(message);
        return std::unexpected(text);
    }
    return {};
}

Result<int> Database::exec(std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = prepare(handle_, sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    int rc = SQLITE_ROW;
    // Rows that the statement yields are dropped; stepping on to the end is what completes it.
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(handle_));
    // The count belongs to the latest INSERT, UPDATE or DELETE of the connection, so it means
    // nothing after other statements.
    return sqlite3_changes(handle_);
}

Result<std::vector<Json>> Database::rows(std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = prepare(handle_, sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Json> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
        Json row = Json::object();
        int n = sqlite3_column_count(stmt->get());
        // Columns are keyed by name, so two with the same name leave just the later one. Joins
        // need an alias to keep both.
        for (int i = 0; i < n; ++i) row[sqlite3_column_name(stmt->get(), i)] = column_value(stmt->get(), i);
        out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(handle_));
    return out;
}

// Fetches the whole result before keeping the first row, so a query that can match many rows
// should carry its own LIMIT.
Result<std::optional<Json>> Database::row(std::string_view sql, std::initializer_list<Param> params) {
    auto all = rows(sql, params);
    if (!all) return std::unexpected(all.error());
    if (all->empty()) return std::optional<Json>{};
    return std::optional<Json>{std::move(all->front())};
}

Result<std::optional<std::string>> Database::bytes(std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = prepare(handle_, sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    int rc = sqlite3_step(stmt->get());
    // No row gives an empty optional, while a row holding NULL or a zero-length value gives an
    // empty string.
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    if (rc != SQLITE_ROW) return std::unexpected(failure(handle_));
    auto* data = static_cast<const char*>(sqlite3_column_blob(stmt->get(), 0));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0));
    return std::optional<std::string>{std::string(data ? data : "", size)};
}

// IMMEDIATE takes the write lock at the start instead of at the first write, so reads made inside
// cannot be outdated by another writer.
Transaction::Transaction(Database& db) : db_(db) { open_ = db_.script("BEGIN IMMEDIATE").has_value(); }

Transaction::~Transaction() {
    if (open_) (void)db_.script("ROLLBACK");
}

Result<void> Transaction::commit() {
    if (!open_) return std::unexpected("database: no transaction");
    open_ = false;
    return db_.script("COMMIT");
}

}  // namespace velotrix::devmarket::db
