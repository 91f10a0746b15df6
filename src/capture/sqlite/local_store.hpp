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
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class SqliteSink final : public delivery::Sink {
public:
    // Takes the connection over and runs one pruning pass ("cannot prune local capture
    // database", the connection closed, when it fails).
    static std::expected<std::unique_ptr<SqliteSink>, std::string_view> open(std::vector<Policy> policies,
                                                                           local_store::Connection connection);
    ~SqliteSink() override;

    std::unique_ptr<delivery::Payload> prepare(const record::Record& record, std::uint64_t limit) override;
    bool maintain() override;
    std::vector<bool> deliver(std::span<delivery::Payload* const> payloads) override;
    std::uint64_t take_maintenance_failures() override;

private:
    SqliteSink(std::vector<Policy> policies, local_store::Connection connection);
    // Runs one statement of the cache (prepared on first use); false on any error.
    sqlite3_stmt* statement(std::size_t index);
    bool execute(std::size_t index);
    // Deletes the scope's expired rows and those past its window; the rows deleted, or nothing.
    std::optional<std::uint64_t> prune(const Policy& policy);
    bool write(const local_store::Row& row, bool& pruned);

    std::vector<Policy> policies_;
    local_store::Connection connection_;
    // Declared after the connection: finalized before it closes.
    std::vector<local_store::Statement> statements_;
    std::uint64_t maintenance_failures_ = 0;
};

// The local store's part of `CaptureCollector.sqlite`, after the configuration texts were read
// and matched: the remaining checks, the opening sequence and the collector over the SQLite
// destination. Null when no enabled binding remains (nothing is touched then); otherwise the
// collector or the construction's message.
std::expected<std::shared_ptr<collector::Collector>, std::string_view> open_collector(
    collector::Configuration configuration, const CaptureConfiguration& local, uid_t owner = ::geteuid());

}  // namespace qvn::capture::local
