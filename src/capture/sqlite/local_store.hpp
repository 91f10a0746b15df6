// The local SQLite capture store: opening the traffic database (private-file checks, the known
// schemas, the capture table), pruning by policy, and the SQLite destination that writes one
// row per captured exchange. Every value reaches SQLite as a bound parameter.
#pragma once
#include "capture/collector/collector.hpp"
#include "capture/collector/delivery.hpp"
#include "capture/sqlite/local.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qvn::capture::local_store {

inline constexpr std::string_view kCannotResolveDirectory = "cannot resolve local capture storage directory";
inline constexpr std::string_view kInvalidFilename = "invalid local capture storage filename";
inline constexpr std::string_view kCannotInspect = "cannot inspect local capture storage permissions";
inline constexpr std::string_view kNotRegularFile = "local capture storage must be a regular file, not a symlink";
inline constexpr std::string_view kNotOwnerOnly = "local capture storage requires owner-only file permissions";
inline constexpr std::string_view kCannotCreate = "cannot create local gateway capture database";
inline constexpr std::string_view kOperationFailed = "local gateway capture database operation failed";
inline constexpr std::string_view kUnsupportedSchema =
    "unsupported local capture database schema; preserve this file and use a fresh traffic database";
inline constexpr std::string_view kIncompatibleTrace = "incompatible trace table definition; preserve this traffic database";
inline constexpr std::string_view kUnsupportedTrace = "unsupported trace import schema; use a matching Quorvane release";
inline constexpr std::string_view kIncompleteTrace = "incomplete trace import schema; preserve this traffic database";
inline constexpr std::string_view kIncompatibleProject =
    "incompatible project table definition; preserve this traffic database";
inline constexpr std::string_view kUnsupportedProject = "unsupported project schema; use a matching Quorvane release";
inline constexpr std::string_view kIncompleteProject = "incomplete project schema; preserve this traffic database";
inline constexpr std::string_view kCannotPrune = "cannot prune local capture database";

struct CloseConnection {
    void operator()(sqlite3* connection) const;
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Checks the entry at `path` itself (a symbolic link is not followed): a regular file, no group
// or other permission bits, owned by `owner`. A missing file passes under `allow_missing`.
std::optional<std::string_view> require_private_file(const std::string& path, bool allow_missing,
                                                     uid_t owner = ::geteuid());

// Any SQLite failure as the one message callers see; the code and text are dropped.
inline std::string_view safe_error(int) { return kOperationFailed; }

// A TRUNCATE checkpoint: SQLITE_OK, SQLITE_BUSY when a reader kept it from completing, or the
// statement's error.
int truncate_wal(sqlite3* connection);

// Resolves the path, checks the file and its companions, creates the file when missing, opens
// it and verifies the known schemas, then creates the capture table when it does not exist. The
// error is the construction's message. `owner` is the uid the files must belong to.
std::expected<Connection, std::string_view> open_database(std::string_view path, uid_t owner = ::geteuid());

// The normalised form two table definitions are compared in: whitespace runs as one space,
// lower case.
std::string normalize_definition(std::string_view definition);

// A prepared row; without one, the record holds nothing this store keeps and is acknowledged
// without touching the database.
struct Row {
    local::Policy policy;
    std::string payload;
    std::string experience_id;
    std::string response_id;
    std::uint64_t captured_at = 0;
};

struct Pending final : delivery::Payload {
    std::optional<Row> row;
};

// The record's capture time in whole seconds: truncated, 0 below zero or for NaN, the largest
// value at or above 2^64.
std::uint64_t whole_seconds(double captured_at);

}  // namespace qvn::capture::local_store

namespace qvn::capture::local {

struct SqliteSinkOptions {
    // The path opened again, with its checks, when the file being written was deleted or
    // replaced; empty: the connection's own file name.
    std::string path;
    uid_t owner = ::geteuid();
    // A delivery that deleted rows truncates the log when this long has passed since the
    // last truncation (the pruning pass truncates every time).
    std::chrono::milliseconds checkpoint_interval{1'000};
    // Whether the worker gathers queued records into one delivery (one transaction, a savepoint
    // per row).
    bool group_rows = false;
    // Whether the worker waits out its gathering window for more records: with asynchronous
    // delivery records queue and the window fills groups; with synchronous delivery every
    // waiting answer would wait it out too, so only the records already queued are taken
    // (those that queued while the previous group was being committed).
    bool gather_wait = false;
};

class SqliteSink final : public delivery::Sink {
public:
    using Options = SqliteSinkOptions;

    // Takes the connection over and runs one pruning pass ("cannot prune local capture
    // database", the connection closed, when it fails).
    static std::expected<std::unique_ptr<SqliteSink>, std::string_view> open(std::vector<Policy> policies,
                                                                           local_store::Connection connection,
                                                                           Options options = {});
    ~SqliteSink() override;

    std::unique_ptr<delivery::Payload> prepare(const record::Record& record, std::uint64_t limit) override;
    bool maintain() override;
    std::vector<bool> deliver(std::span<delivery::Payload* const> payloads) override;
    bool gathers() const override { return options_.group_rows; }
    std::chrono::milliseconds gather_window() const override {
        return options_.gather_wait ? delivery::kBatchWindow : std::chrono::milliseconds{0};
    }
    std::uint64_t take_maintenance_failures() override;

private:
    // What this connection knows of one scope's rows, kept exact from one reading of the table
    // on: its row count, payload bytes and rows per expiry second.
    struct ScopeRows {
        struct Expiry {
            std::int64_t at = 0;
            std::uint64_t rows = 0;
        };
        bool known = false;
        // Every row's `expires_at` and `payload_bytes` are integers, the sizes not negative and
        // their sum within 64 bits: the oldest rows are the ones past the window. Otherwise the
        // scope is pruned by the two pruning statements themselves.
        bool ordered = true;
        std::uint64_t rows = 0;
        std::int64_t bytes = 0;
        std::deque<Expiry> expiries;  // ascending by `at`

        void add(std::int64_t expires_at, std::int64_t size);
        void remove(std::int64_t expires_at, std::int64_t size);
        std::uint64_t expired(std::int64_t now) const;
    };

    SqliteSink(std::vector<Policy> policies, local_store::Connection connection, Options options);
    sqlite3_stmt* statement(std::size_t index);
    bool execute(std::size_t index);
    ScopeRows& rows_of(const Scope& scope);
    void forget_rows();
    // Reads `PRAGMA data_version` inside the open transaction: what another connection wrote
    // since the last reading makes every scope's totals be read again.
    bool check_data_version();
    bool load(const Policy& policy, ScopeRows& rows);
    // Deletes the scope's expired rows and those past its window; the rows deleted, or nothing.
    std::optional<std::uint64_t> prune(const Policy& policy, std::int64_t now);
    std::optional<std::uint64_t> prune_by_statements(const Policy& policy, std::int64_t now);
    std::optional<std::uint64_t> delete_expired(const Policy& policy, ScopeRows& rows, std::int64_t now);
    std::optional<std::uint64_t> delete_past_window(const Policy& policy, ScopeRows& rows, std::int64_t now);
    // One row inside the open transaction: the insert and the pruning of its scope.
    std::optional<std::uint64_t> write(const local_store::Row& row, int& error);
    // Whether the connection still writes the file at the path; when it was deleted or replaced,
    // says so on one diagnostic line and opens the path again (false either way).
    bool file_in_place();
    bool reopen();
    void checkpoint_after_delivery();

    std::vector<Policy> policies_;
    Options options_;
    std::string working_path_;
    local_store::Connection connection_;
    // Declared after the connection: finalized before it closes.
    std::vector<local_store::Statement> statements_;
    std::vector<std::pair<Scope, ScopeRows>> scopes_;
    std::optional<std::int64_t> data_version_;
    bool version_checked_ = false;
    std::chrono::steady_clock::time_point last_truncation_;
    std::uint64_t maintenance_failures_ = 0;
};

// The local store's part of `CaptureCollector.sqlite`, after the configuration texts were read
// and matched: the remaining checks, the opening sequence and the collector over the SQLite
// destination. Null when no enabled binding remains (nothing is touched then); otherwise the
// collector or the construction's message.
std::expected<std::shared_ptr<collector::Collector>, std::string_view> open_collector(
    collector::Configuration configuration, const CaptureConfiguration& local, uid_t owner = ::geteuid());

}  // namespace qvn::capture::local
