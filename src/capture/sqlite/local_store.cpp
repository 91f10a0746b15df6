#include "capture/sqlite/local_store.hpp"

#include "base/saturating.hpp"
#include "capture/sqlite/local_payload.hpp"
#include "capture/record/projection.hpp"
#include "json/reader.hpp"
#include "rt/wall_clock.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <utility>
#include <variant>

namespace qvn::capture::local_store {
namespace {

constexpr int kOpeningBusyMilliseconds = 5'000;
constexpr int kBusyMilliseconds = 100;

constexpr std::string_view kUnknownTables =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table'\n"
    "             AND name NOT LIKE 'sqlite_%' AND name NOT IN (\n"
    "               'gateway_captures', 'trace_store_schema', 'trace_records',\n"
    "               'trace_imports', 'trace_import_records', 'trace_project_imports',\n"
    "               'project_store_schema', 'project_config_versions', 'project_config_heads',\n"
    "               'project_artifacts', 'project_artifact_inputs', 'project_artifact_files',\n"
    "               'project_state_records', 'project_state_events'))";

constexpr std::string_view kCountTrace =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN (\n"
    "               'trace_store_schema', 'trace_records', 'trace_imports',\n"
    "               'trace_import_records', 'trace_project_imports')";

constexpr std::string_view kCountProject =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN (\n"
    "               'project_store_schema', 'project_config_versions', 'project_config_heads',\n"
    "               'project_artifacts', 'project_artifact_inputs', 'project_artifact_files',\n"
    "               'project_state_records', 'project_state_events')";

constexpr std::string_view kDefinition = "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1";

constexpr std::string_view kSchemaBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;\n"
    "         CREATE TABLE IF NOT EXISTS gateway_captures (\n"
    "           sequence INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "           experience_id TEXT NOT NULL UNIQUE,\n"
    "           user_id TEXT NOT NULL, application_id TEXT NOT NULL,\n"
    "           response_id TEXT NOT NULL, captured_at INTEGER NOT NULL,\n"
    "           expires_at INTEGER NOT NULL, payload_bytes INTEGER NOT NULL, payload TEXT NOT NULL,\n"
    "           UNIQUE(user_id, application_id, response_id));\n"
    "         CREATE INDEX IF NOT EXISTS gateway_capture_scope_sequence\n"
    "           ON gateway_captures(user_id, application_id, sequence);";

struct Known {
    std::string_view name;
    std::string_view definition;
};

constexpr Known kTraceTables[] = {
    {"trace_store_schema", "CREATE TABLE trace_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT"},
    {"trace_records",
     "CREATE TABLE trace_records (\n        record_sha256 TEXT PRIMARY KEY CHECK(length(record_sha256)=64),\n"
     "        trace_id TEXT NOT NULL, payload TEXT NOT NULL\n    ) STRICT"},
    {"trace_imports",
     "CREATE TABLE trace_imports (\n        import_id TEXT PRIMARY KEY, source_format TEXT NOT NULL,\n"
     "        source TEXT NOT NULL, metadata TEXT NOT NULL, created_at TEXT NOT NULL\n    ) STRICT"},
    {"trace_import_records",
     "CREATE TABLE trace_import_records (\n        import_id TEXT NOT NULL REFERENCES trace_imports(import_id),\n"
     "        ordinal INTEGER NOT NULL CHECK(ordinal>=0),\n"
     "        record_sha256 TEXT NOT NULL REFERENCES trace_records(record_sha256),\n"
     "        source TEXT NOT NULL,\n        PRIMARY KEY(import_id,ordinal)\n    ) STRICT"},
    {"trace_project_imports",
     "CREATE TABLE trace_project_imports (\n        sequence INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "        project_id TEXT NOT NULL, import_id TEXT NOT NULL REFERENCES trace_imports(import_id),\n"
     "        UNIQUE(project_id,import_id)\n    ) STRICT"},
};

constexpr Known kProjectTables[] = {
    {"project_store_schema",
     "CREATE TABLE project_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT"},
    {"project_config_versions",
     "CREATE TABLE project_config_versions (\n        project_id TEXT NOT NULL, version INTEGER NOT NULL "
     "CHECK(version>0),\n        sha256 TEXT NOT NULL CHECK(length(sha256)=64), payload BLOB NOT NULL,\n"
     "        PRIMARY KEY(project_id, version), UNIQUE(project_id, sha256)\n    ) STRICT"},
    {"project_config_heads",
     "CREATE TABLE project_config_heads (\n        project_id TEXT PRIMARY KEY, version INTEGER NOT NULL,\n"
     "        FOREIGN KEY(project_id, version) REFERENCES project_config_versions(project_id, version)\n"
     "    ) STRICT"},
    {"project_artifacts",
     "CREATE TABLE project_artifacts (\n        project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, "
     "artifact_type TEXT NOT NULL,\n        manifest BLOB NOT NULL, sha256 TEXT NOT NULL "
     "CHECK(length(sha256)=64),\n        PRIMARY KEY(project_id, artifact_id)\n    ) STRICT"},
    {"project_artifact_inputs",
     "CREATE TABLE project_artifact_inputs (\n        project_id TEXT NOT NULL, artifact_id TEXT NOT NULL,\n"
     "        ordinal INTEGER NOT NULL CHECK(ordinal>=0),\n        input_id TEXT NOT NULL, sha256 TEXT NOT NULL "
     "CHECK(length(sha256)=64),\n        PRIMARY KEY(project_id, artifact_id, ordinal),\n"
     "        FOREIGN KEY(project_id, artifact_id) REFERENCES project_artifacts(project_id, artifact_id)\n"
     "    ) STRICT"},
    {"project_artifact_files",
     "CREATE TABLE project_artifact_files (\n        project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, "
     "path TEXT NOT NULL,\n        sha256 TEXT NOT NULL CHECK(length(sha256)=64),\n"
     "        size_bytes INTEGER NOT NULL CHECK(size_bytes>=0),\n        payload BLOB, blob_path TEXT,\n"
     "        PRIMARY KEY(project_id, artifact_id, path),\n"
     "        FOREIGN KEY(project_id, artifact_id) REFERENCES project_artifacts(project_id, artifact_id),\n"
     "        CHECK((payload IS NULL) != (blob_path IS NULL))\n    ) STRICT"},
    {"project_state_records",
     "CREATE TABLE project_state_records (\n        project_id TEXT NOT NULL, namespace TEXT NOT NULL, "
     "record_id TEXT NOT NULL,\n        revision INTEGER NOT NULL CHECK(revision>0), payload BLOB NOT NULL,\n"
     "        sha256 TEXT NOT NULL CHECK(length(sha256)=64),\n"
     "        PRIMARY KEY(project_id, namespace, record_id)\n    ) STRICT"},
    {"project_state_events",
     "CREATE TABLE project_state_events (\n        project_id TEXT NOT NULL, namespace TEXT NOT NULL,\n"
     "        sequence INTEGER NOT NULL CHECK(sequence>0),\n        event_id TEXT NOT NULL, payload BLOB NOT NULL,\n"
     "        sha256 TEXT NOT NULL CHECK(length(sha256)=64),\n"
     "        PRIMARY KEY(project_id, namespace, sequence), UNIQUE(project_id, namespace, event_id)\n"
     "    ) STRICT"},
};

// The capture table's columns as this store writes them: (name, declared type, primary key).
// Every one but `sequence` is NOT NULL.
struct Column {
    std::string_view name;
    std::string_view type;
    bool primary_key;
};
constexpr Column kCaptureColumns[] = {
    {"sequence", "INTEGER", true},        {"experience_id", "TEXT", false}, {"user_id", "TEXT", false},
    {"application_id", "TEXT", false},    {"response_id", "TEXT", false},   {"captured_at", "INTEGER", false},
    {"expires_at", "INTEGER", false},     {"payload_bytes", "INTEGER", false}, {"payload", "TEXT", false},
};

constexpr std::string_view kCaptureTableExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1";
constexpr std::string_view kCaptureColumnsQuery =
    "SELECT name, upper(type), \"notnull\", pk, dflt_value IS NOT NULL FROM pragma_table_info(?1) ORDER BY cid";
// Unique indexes (constraints included) over exactly the given columns, in order.
constexpr std::string_view kUniqueIndexQuery =
    "SELECT COUNT(*) FROM pragma_index_list(?1) AS list WHERE list.\"unique\"=1 AND "
    "(SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(list.name) ORDER BY seqno))=?2";

Statement prepare(sqlite3* connection, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Statement(raw);
}

bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
           SQLITE_OK;
}

// The single integer of a one-row query; nothing on any error.
std::optional<std::int64_t> query_integer(sqlite3* connection, std::string_view sql,
                                          std::initializer_list<std::string_view> texts = {}) {
    Statement statement = prepare(connection, sql);
    if (!statement) return std::nullopt;
    int index = 1;
    for (std::string_view text : texts)
        if (!bind_text(statement.get(), index++, text)) return std::nullopt;
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

// Verifies one foreign schema: absent, or every table of it with its expected definition and a
// version table holding exactly version 1.
std::optional<std::string_view> verify_schema(sqlite3* connection, std::string_view count_sql,
                                              std::span<const Known> tables, std::string_view version_sql,
                                              std::string_view incompatible, std::string_view unsupported,
                                              std::string_view incomplete) {
    const auto count = query_integer(connection, count_sql);
    if (!count) return kOperationFailed;
    if (*count == 0) return std::nullopt;
    if (*count != static_cast<std::int64_t>(tables.size())) return incomplete;
    for (const Known& table : tables) {
        Statement statement = prepare(connection, kDefinition);
        if (!statement || !bind_text(statement.get(), 1, table.name)) return kOperationFailed;
        const int step = sqlite3_step(statement.get());
        if (step != SQLITE_ROW) return step == SQLITE_DONE ? incompatible : kOperationFailed;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        const std::string_view stored =
            text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)))
                 : std::string_view();
        if (normalize_definition(stored) != normalize_definition(table.definition)) return incompatible;
    }
    const auto version = query_integer(connection, version_sql);
    if (!version) return kOperationFailed;
    if (*version != 1) return unsupported;
    return std::nullopt;
}

// An existing capture table must have the columns and unique constraints this store writes
// through, and no other column an insert must fill; another shape would fail every insert.
std::optional<std::string_view> verify_capture_table(sqlite3* connection) {
    const auto exists = query_integer(connection, kCaptureTableExists, {"gateway_captures"});
    if (!exists) return kOperationFailed;
    if (*exists == 0) return std::nullopt;
    Statement statement = prepare(connection, kCaptureColumnsQuery);
    if (!statement || !bind_text(statement.get(), 1, "gateway_captures")) return kOperationFailed;
    std::size_t seen = 0;
    for (;;) {
        const int step = sqlite3_step(statement.get());
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return kOperationFailed;
        const auto column_text = [&](int index) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), index));
            return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), index)))
                        : std::string();
        };
        const std::string name = column_text(0);
        const std::string type = column_text(1);
        const bool not_null = sqlite3_column_int64(statement.get(), 2) != 0;
        const bool primary_key = sqlite3_column_int64(statement.get(), 3) != 0;
        const bool has_default = sqlite3_column_int64(statement.get(), 4) != 0;
        const Column* known = nullptr;
        for (const Column& column : kCaptureColumns)
            if (column.name == name) known = &column;
        if (!known) {
            // A column of its own is harmless while an insert that leaves it out still succeeds.
            if (primary_key || (not_null && !has_default)) return kUnsupportedSchema;
            continue;
        }
        if (known->type != type || known->primary_key != primary_key || (!known->primary_key && !not_null))
            return kUnsupportedSchema;
        ++seen;
    }
    if (seen != std::size(kCaptureColumns)) return kUnsupportedSchema;
    for (std::string_view columns : {std::string_view("experience_id"), std::string_view("user_id,application_id,response_id")}) {
        const auto unique = query_integer(connection, kUniqueIndexQuery, {"gateway_captures", columns});
        if (!unique) return kOperationFailed;
        if (*unique == 0) return kUnsupportedSchema;
    }
    return std::nullopt;
}

// Runs every statement of the text in turn, ignoring rows.
bool run_batch(sqlite3* connection, std::string_view sql) {
    const char* cursor = sql.data();
    const char* end = sql.data() + sql.size();
    while (cursor < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(connection, cursor, static_cast<int>(end - cursor), &raw, &tail) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return false;
        }
        Statement statement(raw);
        cursor = tail ? tail : end;
        if (!statement) continue;  // whitespace or a comment
        int step = SQLITE_ROW;
        while (step == SQLITE_ROW) step = sqlite3_step(statement.get());
        if (step != SQLITE_DONE) return false;
    }
    return true;
}

bool exists_error(int error) { return error == EEXIST; }

}  // namespace

void CloseConnection::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

std::optional<std::string_view> require_private_file(const std::string& path, bool allow_missing, uid_t owner) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (allow_missing && errno == ENOENT) return std::nullopt;
        return kCannotInspect;
    }
    if (!S_ISREG(status.st_mode)) return kNotRegularFile;
    if ((status.st_mode & 077) != 0 || status.st_uid != owner) return kNotOwnerOnly;
    return std::nullopt;
}

int truncate_wal(sqlite3* connection) {
    Statement statement = prepare(connection, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!statement) return sqlite3_extended_errcode(connection);
    const int step = sqlite3_step(statement.get());
    if (step != SQLITE_ROW) return step == SQLITE_DONE ? SQLITE_ERROR : step;
    if (sqlite3_column_int64(statement.get(), 0) != 0) return SQLITE_BUSY;
    return SQLITE_OK;
}

std::string normalize_definition(std::string_view definition) {
    // Full Unicode lower-casing of ASCII-only SQL reduces to ASCII; other characters are kept,
    // so two definitions that differ outside ASCII stay different.
    std::string out;
    bool pending_space = false;
    for (char c : definition) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : c);
    }
    return out;
}

std::expected<Connection, std::string_view> open_database(std::string_view path, uid_t owner) {
    namespace fs = std::filesystem;
    if (path.find_first_not_of('/') == std::string_view::npos) return std::unexpected(kCannotResolveDirectory);
    const fs::path given{std::string(path)};
    std::error_code error;
    const fs::path directory = fs::canonical(given.parent_path(), error);
    if (error) return std::unexpected(kCannotResolveDirectory);
    const fs::path name = given.filename();
    if (name.empty() || name == ".." || name.has_root_path()) return std::unexpected(kInvalidFilename);
    const std::string working = (directory / name).string();

    for (std::string_view suffix : {"-wal", "-shm", "-journal"})
        if (auto refused = require_private_file(working + std::string(suffix), true, owner))
            return std::unexpected(*refused);

    const int created = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created >= 0) {
        ::close(created);
    } else if (!exists_error(errno)) {
        return std::unexpected(kCannotCreate);
    }
    if (auto refused = require_private_file(working, false, owner)) return std::unexpected(*refused);

    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(working.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    Connection connection(raw);
    if (opened != SQLITE_OK) return std::unexpected(safe_error(opened));
    sqlite3* db = connection.get();
    if (sqlite3_extended_result_codes(db, 1) != SQLITE_OK) return std::unexpected(kOperationFailed);
    if (sqlite3_busy_timeout(db, kOpeningBusyMilliseconds) != SQLITE_OK) return std::unexpected(kOperationFailed);

    const auto unknown = query_integer(db, kUnknownTables);
    if (!unknown) return std::unexpected(kOperationFailed);
    if (*unknown != 0) return std::unexpected(kUnsupportedSchema);
    if (sqlite3_busy_timeout(db, kBusyMilliseconds) != SQLITE_OK) return std::unexpected(kOperationFailed);

    if (auto refused = verify_schema(db, kCountTrace, kTraceTables,
                                     "SELECT COUNT(*)=1 AND MIN(version)=1 FROM trace_store_schema",
                                     kIncompatibleTrace, kUnsupportedTrace, kIncompleteTrace))
        return std::unexpected(*refused);
    if (auto refused = verify_schema(db, kCountProject, kProjectTables,
                                     "SELECT COUNT(*)=1 AND MIN(version)=1 FROM project_store_schema",
                                     kIncompatibleProject, kUnsupportedProject, kIncompleteProject))
        return std::unexpected(*refused);
    if (auto refused = verify_capture_table(db)) return std::unexpected(*refused);
    if (!run_batch(db, kSchemaBatch)) return std::unexpected(kOperationFailed);
    return connection;
}

std::uint64_t whole_seconds(double captured_at) {
    if (std::isnan(captured_at) || captured_at <= 0.0) return 0;
    if (captured_at >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(captured_at);
}

}  // namespace qvn::capture::local_store

namespace qvn::capture::local {
namespace {

using local_store::Statement;

enum StatementIndex : std::size_t {
    kBegin,
    kCommit,
    kRollback,
    kInsert,
    kDeleteExpired,
    kDeleteWindow,
    kStatementCount,
};

constexpr std::array<std::string_view, kStatementCount> kStatements = {
    "BEGIN DEFERRED",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO gateway_captures\n"
    "         (experience_id,user_id,application_id,response_id,captured_at,expires_at,payload_bytes,payload)\n"
    "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT DO NOTHING",
    "DELETE FROM gateway_captures WHERE user_id=?1 AND application_id=?2 AND expires_at<=?3",
    "DELETE FROM gateway_captures WHERE sequence IN (\n"
    "           SELECT sequence FROM (\n"
    "             SELECT sequence, ROW_NUMBER() OVER (ORDER BY sequence DESC) AS rank,\n"
    "               SUM(payload_bytes) OVER (ORDER BY sequence DESC) AS bytes\n"
    "             FROM gateway_captures WHERE user_id=?1 AND application_id=?2\n"
    "           ) WHERE rank>?3 OR bytes>?4)",
};

bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

bool bind_integer(sqlite3_stmt* statement, int index, std::uint64_t value) {
    return sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

// Steps a statement to its end and makes it ready for the next use, parameters cleared.
bool run(sqlite3_stmt* statement) {
    int step = SQLITE_ROW;
    while (step == SQLITE_ROW) step = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return step == SQLITE_DONE;
}

// The response object this store keeps: the projection of a successful 2xx response.
enum class Kept { stored, nothing };
Kept projected(const record::Record& record, boost::json::value& out) {
    if (!record.response) return Kept::nothing;
    const record::Protocol protocol = record.request.protocol;
    std::optional<projection::CapturedResponse> projection;
    if (const auto* json = std::get_if<record::JsonResponse>(&record.response->kind)) {
        if (json->status < 200 || json->status > 299) return Kept::nothing;
        std::optional<boost::json::value> source;
        if (json->source_json)
            if (auto parsed = json::parse_lenient(*json->source_json)) source = std::move(*parsed);
        projection = projection::CapturedResponse::json(protocol, source ? *source : json->body);
    } else if (const auto* sse = std::get_if<record::SseResponse>(&record.response->kind)) {
        if (sse->status < 200 || sse->status > 299 || sse->truncated || sse->client_disconnected)
            return Kept::nothing;
        std::optional<boost::json::array> source;
        if (sse->source_json)
            if (auto parsed = json::parse_lenient(*sse->source_json); parsed && parsed->is_array())
                source = std::move(parsed->get_array());
        projection = projection::CapturedResponse::sse(protocol, source ? *source : sse->frames, false);
    } else {
        return Kept::nothing;  // still in a spill file
    }
    if (!projection->successful) return Kept::nothing;
    out = std::move(projection->value);
    return Kept::stored;
}

}  // namespace

SqliteSink::SqliteSink(std::vector<Policy> policies, local_store::Connection connection)
    : policies_(std::move(policies)), connection_(std::move(connection)), statements_(kStatementCount) {}

SqliteSink::~SqliteSink() { statements_.clear(); }

std::expected<std::unique_ptr<SqliteSink>, std::string_view> SqliteSink::open(std::vector<Policy> policies,
                                                                            local_store::Connection connection) {
    std::unique_ptr<SqliteSink> sink(new SqliteSink(std::move(policies), std::move(connection)));
    if (!sink->maintain()) return std::unexpected(local_store::kCannotPrune);
    return sink;
}

sqlite3_stmt* SqliteSink::statement(std::size_t index) {
    auto& slot = statements_[index];
    if (!slot) {
        sqlite3_stmt* raw = nullptr;
        const std::string_view sql = kStatements[index];
        if (sqlite3_prepare_v2(connection_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(raw);
            return nullptr;
        }
        slot.reset(raw);
    }
    return slot.get();
}

bool SqliteSink::execute(std::size_t index) {
    sqlite3_stmt* prepared = statement(index);
    return prepared && run(prepared);
}

std::optional<std::uint64_t> SqliteSink::prune(const Policy& policy) {
    sqlite3* db = connection_.get();
    sqlite3_stmt* expired = statement(kDeleteExpired);
    if (!expired || !bind_text(expired, 1, policy.scope.user_id) ||
        !bind_text(expired, 2, policy.scope.application_id) || !bind_integer(expired, 3, wall_clock::unix_seconds()) ||
        !run(expired))
        return std::nullopt;
    std::uint64_t deleted = static_cast<std::uint64_t>(sqlite3_changes64(db));
    sqlite3_stmt* window = statement(kDeleteWindow);
    if (!window || !bind_text(window, 1, policy.scope.user_id) || !bind_text(window, 2, policy.scope.application_id) ||
        !bind_integer(window, 3, policy.maximum_experiences) || !bind_integer(window, 4, policy.maximum_storage_bytes) ||
        !run(window))
        return std::nullopt;
    return deleted + static_cast<std::uint64_t>(sqlite3_changes64(db));
}

bool SqliteSink::maintain() {
    for (const Policy& policy : policies_) {
        if (!prune(policy)) return false;
        if (local_store::truncate_wal(connection_.get()) != SQLITE_OK) return false;
    }
    return true;
}

std::unique_ptr<delivery::Payload> SqliteSink::prepare(const record::Record& record, std::uint64_t limit) {
    auto pending = std::make_unique<local_store::Pending>();
    const Policy* policy =
        policy_for(policies_, record.request.scope.identity_id, record.request.scope.application_id);
    // A scope no policy names is nothing to store: no later attempt could give it a row.
    if (!policy) return pending;
    boost::json::value response;
    switch (projected(record, response)) {
        case Kept::nothing: return pending;
        case Kept::stored: break;
    }
    const auto* id = response.is_object() ? response.get_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) return nullptr;
    const std::string response_id(id->get_string());
    auto experience_id = local_payload::experience_id(record);
    if (!experience_id) return nullptr;
    const std::uint64_t payload_limit = std::min(policy->maximum_experience_bytes, limit);
    const local_payload::Experience experience{record, *experience_id, response_id, response};
    auto payload = experience.write(static_cast<std::size_t>(std::min<std::uint64_t>(payload_limit, SIZE_MAX)));
    if (!payload) return nullptr;
    pending->bytes = payload->size();
    pending->row.emplace(local_store::Row{*policy, std::move(*payload), std::move(*experience_id), response_id,
                                         local_store::whole_seconds(record.captured_at)});
    return pending;
}

bool SqliteSink::write(const local_store::Row& row, bool& pruned) {
    if (!execute(kBegin)) return false;
    sqlite3_stmt* insert = statement(kInsert);
    const std::uint64_t expires_at = saturating::add(row.captured_at, row.policy.retention_seconds);
    if (!insert || !bind_text(insert, 1, row.experience_id) || !bind_text(insert, 2, row.policy.scope.user_id) ||
        !bind_text(insert, 3, row.policy.scope.application_id) || !bind_text(insert, 4, row.response_id) ||
        !bind_integer(insert, 5, row.captured_at) || !bind_integer(insert, 6, expires_at) ||
        !bind_integer(insert, 7, row.payload.size()) || !bind_text(insert, 8, row.payload) || !run(insert))
        return false;
    const auto deleted = prune(row.policy);
    if (!deleted) return false;
    if (!execute(kCommit)) return false;
    pruned = *deleted > 0;
    return true;
}

std::vector<bool> SqliteSink::deliver(std::span<delivery::Payload* const> payloads) {
    std::vector<bool> out;
    out.reserve(payloads.size());
    for (auto* payload : payloads) {
        const auto& pending = static_cast<const local_store::Pending&>(*payload);
        if (!pending.row) {
            out.push_back(true);
            continue;
        }
        bool pruned = false;
        if (!write(*pending.row, pruned)) {
            if (!sqlite3_get_autocommit(connection_.get())) execute(kRollback);
            out.push_back(false);
            continue;
        }
        if (pruned && local_store::truncate_wal(connection_.get()) != SQLITE_OK) ++maintenance_failures_;
        out.push_back(true);
    }
    return out;
}

std::uint64_t SqliteSink::take_maintenance_failures() { return std::exchange(maintenance_failures_, 0); }

std::expected<std::shared_ptr<collector::Collector>, std::string_view> open_collector(
    collector::Configuration configuration, const CaptureConfiguration& local, uid_t owner) {
    auto list = policies(local);
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::shared_ptr<collector::Collector>();
    auto connection = local_store::open_database(local.database_path, owner);
    if (!connection) return std::unexpected(connection.error());
    auto sink = SqliteSink::open(std::move(*list), std::move(*connection));
    if (!sink) return std::unexpected(sink.error());
    return collector::Collector::make(std::move(configuration), collector::Destination::sqlite_sink,
                                      std::move(*sink));
}

}  // namespace qvn::capture::local
