#pragma once
// A small RAII layer over one SQLite connection. Every statement takes its values as bound
// parameters; rows come back as JSON objects keyed by column name.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

struct sqlite3;

namespace velotrix::devmarket::db {

using velotrix::json::Json;
template <class T>
using Result = std::expected<T, std::string>;

// A blob parameter (raw bytes); plain strings bind as text.
struct Blob {
    std::string_view bytes;
};

class Param {
public:
    enum class Kind { Null, Integer, Real, Text, Bytes };
    Param(std::nullptr_t) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Param(T v)
        : kind_(Kind::Integer), integer_(static_cast<std::int64_t>(v)) {}
    Param(bool v) : kind_(Kind::Integer), integer_(v ? 1 : 0) {}
    Param(double v) : kind_(Kind::Real), real_(v) {}
    Param(std::string_view v) : kind_(Kind::Text), text_(v) {}
    Param(const char* v) : kind_(Kind::Text), text_(v) {}
    Param(const std::string& v) : kind_(Kind::Text), text_(v) {}
    Param(Blob v) : kind_(Kind::Bytes), text_(v.bytes) {}
    // A JSON scalar binds as its SQL counterpart; the value must outlive the statement.
    Param(const Json& v) {
        if (v.is_string()) {
            kind_ = Kind::Text;
            text_ = v.get_ref<const std::string&>();
        } else if (v.is_boolean()) {
            kind_ = Kind::Integer;
            integer_ = v.get<bool>() ? 1 : 0;
        } else if (v.is_number_integer()) {
            kind_ = Kind::Integer;
            integer_ = v.get<std::int64_t>();
        } else if (v.is_number()) {
            kind_ = Kind::Real;
            real_ = v.get<double>();
        }
    }
    Param(const std::optional<std::string>& v) {
        if (v) {
            kind_ = Kind::Text;
            text_ = *v;
        }
    }

    Kind kind() const { return kind_; }
    std::int64_t integer() const { return integer_; }
    double real() const { return real_; }
    std::string_view text() const { return text_; }

private:
    Kind kind_ = Kind::Null;
    std::int64_t integer_ = 0;
    double real_ = 0;
    std::string_view text_;
};

class Database {
public:
    // ":memory:" keeps everything in memory.
    static Result<Database> open(const std::string& path);
    Database(Database&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs a script of statements without parameters (schema).
    Result<void> script(const std::string& sql);
    // Runs one statement; answers the number of changed rows.
    Result<int> exec(std::string_view sql, std::initializer_list<Param> params = {});
    Result<std::vector<Json>> rows(std::string_view sql, std::initializer_list<Param> params = {});
    Result<std::optional<Json>> row(std::string_view sql, std::initializer_list<Param> params = {});
    // The first column of the first row as raw bytes (blob or text).
    Result<std::optional<std::string>> bytes(std::string_view sql, std::initializer_list<Param> params = {});

private:
    explicit Database(sqlite3* handle) : handle_(handle) {}
    sqlite3* handle_ = nullptr;
};

// Rolls back unless committed; keeps a multi-statement change all-or-nothing.
class Transaction {
public:
    explicit Transaction(Database& db);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    Database& db_;
    bool open_ = false;
};

}  // namespace velotrix::devmarket::db
