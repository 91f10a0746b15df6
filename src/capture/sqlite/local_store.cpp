/*
 * Opens the SQLite capture database and keeps the rows of each scope within its policy.
 * `open_database` checks file and schema before it creates the capture table; `SqliteSink::open`
 * then prunes once, `prepare` turns a record into a `Pending` row, and `deliver` writes such rows
 * in one transaction, pruning a row's scope right after its insert. To spare a scan for each
 * write, the sink remembers counts, bytes and expiries per scope and drops these readings when
 * another connection has committed, a row fails or the table disagrees with them. After a commit
 * the file must still be at its path, else the rows are reported as undelivered.
 */
#include "capture/sqlite/local_store.hpp"

#include "base/saturating.hpp"
#include "capture/sqlite/local_payload.hpp"
#include "capture/record/projection.hpp"
#include "json/diag.hpp"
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

// The long wait covers the first read of `sqlite_master` in `open_database`. The short one applies
// from then on, so the schema batch and the deliveries give up on a held lock after a tenth of a
// second.
constexpr int kOpeningBusyMilliseconds = 5'000;
constexpr int kBusyMilliseconds = 100;

// Yields 1 when the file holds a table that is neither SQLite's own nor one of the fourteen named
// here, and the database is then refused. A table added to `kTraceTables` or `kProjectTables` must
// also be named here and in its count query, or its presence is refused or reported as incomplete.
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

// `synchronous=FULL` syncs the log at each commit, and `secure_delete` overwrites deleted content
// with zeros. AUTOINCREMENT never hands out a sequence again, so a higher one is a newer row even
// after deletions; pruning rests on that. The index serves the walks through one scope in sequence
// order. `IF NOT EXISTS` leaves an existing table as it is, so its shape is checked beforehand,
// and a column changed here must be changed in `kCaptureColumns` too.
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

// The definition is compared as text after `normalize_definition`. Letter case and the length of a
// run of spaces do not matter, but `(a,b)` and `(a, b)` are different definitions.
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
// Types are in upper case because the query below returns `upper(type)`. `sequence` is excused
// from NOT NULL as its declaration does not carry it.
constexpr Column kCaptureColumns[] = {
    {"sequence", "INTEGER", true},        {"experience_id", "TEXT", false}, {"user_id", "TEXT", false},
    {"application_id", "TEXT", false},    {"response_id", "TEXT", false},   {"captured_at", "INTEGER", false},
    {"expires_at", "INTEGER", false},     {"payload_bytes", "INTEGER", false}, {"payload", "TEXT", false},
};

constexpr std::string_view kCaptureTableExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1";
// The result is read by position in `verify_capture_table`: name, type, not-null flag, primary key
// position, and whether there is a default.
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

// SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement is
// stepped. The function of the same name further down binds without a copy.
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
    // No row counts as a failure, like an error. A NULL in the column would read as 0.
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
    // A count of zero means the schema is not in this file, which is accepted. Three of the five
    // trace tables, say, are a half-made schema and refused as incomplete.
    if (*count == 0) return std::nullopt;
    if (*count != static_cast<std::int64_t>(tables.size())) return incomplete;
    for (const Known& table : tables) {
        Statement statement = prepare(connection, kDefinition);
        if (!statement || !bind_text(statement.get(), 1, table.name)) return kOperationFailed;
        const int step = sqlite3_step(statement.get());
        // A finished query without a row means that no table of this name is there, a mismatch;
        // any other code is a failure of the database itself.
        if (step != SQLITE_ROW) return step == SQLITE_DONE ? incompatible : kOperationFailed;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        const std::string_view stored =
            text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)))
                 : std::string_view();
        // `stored` points into SQLite's memory, valid until the statement is stepped or finalized,
        // so the comparison has to happen while it is alive.
        if (normalize_definition(stored) != normalize_definition(table.definition)) return incompatible;
    }
    // The version query gives 1 only for a single row holding 1. Two rows make `COUNT(*)=1` false,
    // and an empty table gives false AND NULL, which is 0 in SQL.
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
    // Counts the expected columns met. A table cannot have two columns of one name, so a count of
    // nine means all nine are present, in whatever order.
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
        // A nullable `note TEXT` or a `flag INTEGER NOT NULL DEFAULT 0` passes, while `owner TEXT
        // NOT NULL` is refused, because `kInsert` names only its own columns.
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
    // `ON CONFLICT DO NOTHING` in the insert depends on these two constraints: without them a row
    // delivered a second time would be stored twice. The columns are compared as one joined
    // string, so their order within the index matters.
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
        // Statements that ran before the failing one stay in effect, as the batch opens no
        // transaction of its own.
        if (step != SQLITE_DONE) return false;
    }
    return true;
}

bool exists_error(int error) { return error == EEXIST; }

}  // namespace

// With statements still unfinalized, this call postpones the closing until the last of them is
// finalized.
void CloseConnection::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

// Uses `lstat`, so a symbolic link is judged as a link and refused as not regular, even when it
// leads to a proper file.
std::optional<std::string_view> require_private_file(const std::string& path, bool allow_missing, uid_t owner) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (allow_missing && errno == ENOENT) return std::nullopt;
        return kCannotInspect;
    }
    if (!S_ISREG(status.st_mode)) return kNotRegularFile;
    // 077 covers the group and other bits: mode 0600 passes, while 0640 leaves 040 and is refused.
    // The owner's own bits are not looked at.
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
    // A run of white space becomes one space, written only when another character follows, so
    // leading and trailing runs vanish: `  CREATE  TABLE\n x ` becomes `create table x`. Quoted
    // text gets no special treatment.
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
    // Refuses an empty path as well as one of slashes only.
    if (path.find_first_not_of('/') == std::string_view::npos) return std::unexpected(kCannotResolveDirectory);
    const fs::path given{std::string(path)};
    std::error_code error;
    // Only the directory is resolved. The last component is kept as given, so that a link standing
    // in the place of the database is still seen as a link by the checks below.
    const fs::path directory = fs::canonical(given.parent_path(), error);
    if (error) return std::unexpected(kCannotResolveDirectory);
    const fs::path name = given.filename();
    if (name.empty() || name == ".." || name.has_root_path()) return std::unexpected(kInvalidFilename);
    const std::string working = (directory / name).string();

    // SQLite reads a log or journal lying beside the database as part of it, so these files must
    // pass the same test before the database is opened. They need not exist.
    for (std::string_view suffix : {"-wal", "-shm", "-journal"})
        if (auto refused = require_private_file(working + std::string(suffix), true, owner))
            return std::unexpected(*refused);

    // Creating the file here fixes its mode at 0600 at most. O_EXCL tells a new file from an
    // existing one: EEXIST is no failure, and the check that follows judges the existing file.
    // SQLite takes the empty file as a new database.
    const int created = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created >= 0) {
        ::close(created);
    } else if (!exists_error(errno)) {
        return std::unexpected(kCannotCreate);
    }
    if (auto refused = require_private_file(working, false, owner)) return std::unexpected(*refused);

    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE, a file that vanished since the check is an error instead of
    // being made anew with another mode. NOMUTEX leaves out SQLite's own locking, so one thread at
    // a time may use the connection.
    const int opened = sqlite3_open_v2(working.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Wrapped before the result is looked at, because SQLite usually hands out a handle even when
    // opening fails and it has to be closed.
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
    // The last check before the first change to the schema: a database refused up to here has not
    // been through the batch.
    if (auto refused = verify_capture_table(db)) return std::unexpected(*refused);
    if (!run_batch(db, kSchemaBatch)) return std::unexpected(kOperationFailed);
    return connection;
}

// Cuts off the fraction, so 1700000000.9 gives 1700000000. NaN and times at or before zero give 0.
// The upper bound is 2^64, the first double too large for the result type, whose conversion would
// be undefined.
std::uint64_t whole_seconds(double captured_at) {
    if (std::isnan(captured_at) || captured_at <= 0.0) return 0;
    if (captured_at >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(captured_at);
}

}  // namespace qvn::capture::local_store

namespace qvn::capture::local {
namespace {

using local_store::Statement;

// The values index both `kStatements` and the `statements_` cache, so an entry must be added at
// the same place in the enum and the array. With a text left out, the later entries would shift
// and the last would be empty.
enum StatementIndex : std::size_t {
    kBegin,
    kBeginImmediate,
    kCommit,
    kRollback,
    kSavepoint,
    kRollbackToSavepoint,
    kReleaseSavepoint,
    kInsert,
    kDeleteExpired,
    kDeleteWindow,
    kDataVersion,
    kScopeRows,
    kOldestRows,
    kDeleteRow,
    kDeleteThrough,
    kStatementCount,
};

// In the window deletion both figures run from the newest row down. With sizes 40, 50, 30 (newest
// first) and a limit of 100 bytes, the sums are 40, 90, 120, so only the oldest row goes; a limit
// of one row would remove the two older ones.
constexpr std::array<std::string_view, kStatementCount> kStatements = {
    "BEGIN DEFERRED",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT capture_row",
    "ROLLBACK TO capture_row",
    "RELEASE capture_row",
    "INSERT INTO gateway_captures\n"
    "         (experience_id,user_id,application_id,response_id,captured_at,expires_at,payload_bytes,payload)\n"
    "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT DO NOTHING",
    // The two pruning statements of the store's contract: the reference for what pruning keeps,
    // and how a scope whose rows break the window's order is pruned.
    "DELETE FROM gateway_captures WHERE user_id=?1 AND application_id=?2 AND expires_at<=?3",
    "DELETE FROM gateway_captures WHERE sequence IN (\n"
    "           SELECT sequence FROM (\n"
    "             SELECT sequence, ROW_NUMBER() OVER (ORDER BY sequence DESC) AS rank,\n"
    "               SUM(payload_bytes) OVER (ORDER BY sequence DESC) AS bytes\n"
    "             FROM gateway_captures WHERE user_id=?1 AND application_id=?2\n"
    "           ) WHERE rank>?3 OR bytes>?4)",
    "PRAGMA data_version",
    "SELECT expires_at, payload_bytes FROM gateway_captures WHERE user_id=?1 AND application_id=?2",
    "SELECT sequence, expires_at, payload_bytes FROM gateway_captures WHERE user_id=?1 AND application_id=?2 "
    "ORDER BY sequence",
    "DELETE FROM gateway_captures WHERE sequence=?1",
    "DELETE FROM gateway_captures WHERE user_id=?1 AND application_id=?2 AND sequence<=?3",
};

constexpr std::string_view kDatabaseGone = "local_capture_database_gone";
constexpr std::string_view kDatabaseReopened = "local_capture_database_reopened";

// SQLITE_STATIC spares the copy of a payload, so the text must stay alive and unchanged until the
// statement has run and its parameters are cleared.
bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

// Integers reach SQLite as signed 64-bit values.
bool bind_integer(sqlite3_stmt* statement, int index, std::uint64_t value) {
    return sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

bool bind_scope(sqlite3_stmt* statement, const Scope& scope) {
    return bind_text(statement, 1, scope.user_id) && bind_text(statement, 2, scope.application_id);
}

// Steps a statement to its end and makes it ready for the next use, parameters cleared: the
// last step's result (SQLITE_DONE on success).
int run(sqlite3_stmt* statement) {
    // The code comes from the last step, before the reset. The reset happens after a failure too,
    // since the statement is cached and used again, and clearing drops the pointers bound without
    // a copy.
    int step = SQLITE_ROW;
    while (step == SQLITE_ROW) step = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return step;
}

// For queries that may stop before their last row. Left unreset, such a query could keep the
// connection's read open past the commit and so keep a checkpoint from emptying the log.
void finish(sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

// A row's savepoint journals the pages its insert and its deletions change. Once that journal
// passes 64 KiB, SQLite moves it to a temporary file that keeps growing until the transaction
// ends: every later row of the group writes its pages there too (in a held scope several times
// the pages the group commits), and captured content lands in a file outside the store. Kept in
// memory, each row's journal is freed when its savepoint is released.
void keep_journals_in_memory(sqlite3* db) {
    if (!db) return;
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
}

// Another writer holds the database, or this transaction is gone: the rows after this one
// cannot succeed in it either.
bool ends_transaction(sqlite3* db, int error) {
    // Extended codes carry the primary one in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 255 is 5, SQLITE_BUSY. A nonzero autocommit flag means SQLite has already rolled the
    // transaction back by itself.
    const int primary = error & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || sqlite3_get_autocommit(db) != 0;
}

// The response object this store keeps: the projection of a successful 2xx response.
enum class Kept { stored, nothing };
// `out` is set only together with `Kept::stored`. `prepare` turns `Kept::nothing` into an empty
// payload that counts as delivered, so it stands for records that no later attempt could store.
Kept projected(const record::Record& record, boost::json::value& out) {
    if (!record.response) return Kept::nothing;
    const record::Protocol protocol = record.request.protocol;
    std::optional<projection::CapturedResponse> projection;
    if (const auto* json = std::get_if<record::JsonResponse>(&record.response->kind)) {
        if (json->status < 200 || json->status > 299) return Kept::nothing;
        // The source text is preferred when it parses; otherwise the body already held is
        // projected.
        std::optional<boost::json::value> source;
        if (json->source_json)
            if (auto parsed = json::parse_lenient(*json->source_json)) source = std::move(*parsed);
        projection = projection::CapturedResponse::json(protocol, source ? *source : json->body);
    } else if (const auto* sse = std::get_if<record::SseResponse>(&record.response->kind)) {
        // A stream that was cut off or whose client left is refused despite a 2xx status, since
        // its frames may not hold the whole response.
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

// Keeps `expiries` sorted ascending with one entry per second and a row count: adding 150 to {100:
// 2 rows, 200: 1 row} puts a new entry in the middle, adding 200 raises the last count to 2. The
// caller must add a row once only.
void SqliteSink::ScopeRows::add(std::int64_t expires_at, std::int64_t size) {
    ++rows;
    // A negative size or an overflowing sum breaks the rule that dropping older rows steadily
    // lowers the total. `ordered` then sends the scope to the SQL statements.
    if (size < 0 || bytes > INT64_MAX - size) ordered = false;
    else bytes += size;
    // An expiry later than all others stays at the end without a search, the usual case when rows
    // arrive in time order.
    auto it = expiries.end();
    if (!expiries.empty() && expiries.back().at >= expires_at)
        it = std::lower_bound(expiries.begin(), expiries.end(), expires_at,
                              [](const Expiry& expiry, std::int64_t at) { return expiry.at < at; });
    if (it != expiries.end() && it->at == expires_at)
        ++it->rows;
    else
        expiries.insert(it, Expiry{expires_at, 1});
}

// The reverse of `add`, with the same two values the row was added with. The front entry is tried
// first, as the rows removed are mostly the oldest. The caller has to look at `known` afterwards.
void SqliteSink::ScopeRows::remove(std::int64_t expires_at, std::int64_t size) {
    --rows;
    bytes -= size;
    auto it = expiries.begin();
    if (it == expiries.end() || it->at != expires_at)
        it = std::lower_bound(expiries.begin(), expiries.end(), expires_at,
                              [](const Expiry& expiry, std::int64_t at) { return expiry.at < at; });
    if (it == expiries.end() || it->at != expires_at) {
        known = false;  // a row this reading never saw: read the scope again
        return;
    }
    // An entry whose count reaches zero is erased, so the front is the earliest expiry still
    // present.
    if (--it->rows == 0) expiries.erase(it);
}

// A row expires in the very second of its expiry, matching `expires_at<=?3` in the SQL: with {100:
// 2 rows, 200: 1 row} and `now` 100 the answer is 2. The sorted order lets the loop stop at the
// first later entry.
std::uint64_t SqliteSink::ScopeRows::expired(std::int64_t now) const {
    std::uint64_t total = 0;
    for (const Expiry& expiry : expiries) {
        if (expiry.at > now) break;
        total += expiry.rows;
    }
    return total;
}

SqliteSink::SqliteSink(std::vector<Policy> policies, local_store::Connection connection, Options options)
    : policies_(std::move(policies)),
      options_(std::move(options)),
      connection_(std::move(connection)),
      statements_(kStatementCount),
      last_truncation_(std::chrono::steady_clock::now()) {
    keep_journals_in_memory(connection_.get());
    if (const char* name = sqlite3_db_filename(connection_.get(), "main")) working_path_ = name;
    // `options_.path` is the path used when the database has to be opened again, so it must not
    // stay empty for a connection that came with a file.
    if (options_.path.empty()) options_.path = working_path_;
}

// Finalizes the statements while the connection is still there, whatever the order in which the
// members are declared.
SqliteSink::~SqliteSink() { statements_.clear(); }

// The first pass over all policies happens before the sink is handed out. If it fails, the sink
// goes away together with the connection it took over.
std::expected<std::unique_ptr<SqliteSink>, std::string_view> SqliteSink::open(std::vector<Policy> policies,
                                                                            local_store::Connection connection,
                                                                            Options options) {
    std::unique_ptr<SqliteSink> sink(new SqliteSink(std::move(policies), std::move(connection), std::move(options)));
    if (!sink->maintain()) return std::unexpected(local_store::kCannotPrune);
    return sink;
}

// Compiles a statement at its first use and keeps it. A failure is not kept, so the next call
// tries again. The cache belongs to one connection and must be emptied before another takes its
// place.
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
    return prepared && run(prepared) == SQLITE_DONE;
}

// Adds an empty entry for a new scope, which may move the others, so a reference should not be
// kept while another scope is looked up. `write` and `prune` may hold one together, as the second
// lookup finds the same entry.
SqliteSink::ScopeRows& SqliteSink::rows_of(const Scope& scope) {
    for (auto& [known, rows] : scopes_)
        if (known == scope) return rows;
    scopes_.emplace_back(scope, ScopeRows{});
    return scopes_.back().second;
}

// Resets the entries in place instead of removing them, so references from `rows_of` stay valid
// and then show a scope that has to be read again.
void SqliteSink::forget_rows() {
    for (auto& entry : scopes_) entry.second = ScopeRows{};
}

// SQLite changes `data_version` when another connection commits, not for this connection's own
// commits. The answer holds for a whole transaction only if the write lock is already held;
// `version_checked_` spares further reads until the next transaction clears it.
bool SqliteSink::check_data_version() {
    if (version_checked_) return true;
    sqlite3_stmt* query = statement(kDataVersion);
    if (!query || sqlite3_step(query) != SQLITE_ROW) {
        if (query) finish(query);
        return false;
    }
    const std::int64_t version = sqlite3_column_int64(query, 0);
    finish(query);
    // The first reading finds `data_version_` empty and so forgets the rows as well.
    if (data_version_ != version) forget_rows();
    data_version_ = version;
    version_checked_ = true;
    return true;
}

// Starts from nothing and sets `known` only after the last row, so a reading broken off by an
// error is not taken for the whole scope.
bool SqliteSink::load(const Policy& policy, ScopeRows& rows) {
    rows = ScopeRows{};
    sqlite3_stmt* query = statement(kScopeRows);
    if (!query || !bind_scope(query, policy.scope)) return false;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query)) == SQLITE_ROW) {
        // SQLite may keep text or a real number in an INTEGER column. Such a value compares
        // differently in SQL than after conversion here, so the scope is left to the SQL
        // statements.
        if (sqlite3_column_type(query, 0) != SQLITE_INTEGER || sqlite3_column_type(query, 1) != SQLITE_INTEGER)
            rows.ordered = false;
        rows.add(sqlite3_column_int64(query, 0), sqlite3_column_int64(query, 1));
    }
    finish(query);
    if (step != SQLITE_DONE) return false;
    rows.known = true;
    return true;
}

// Leaves the remembered rows untouched, so each caller marks them as not known before calling.
std::optional<std::uint64_t> SqliteSink::prune_by_statements(const Policy& policy, std::int64_t now) {
    sqlite3* db = connection_.get();
    sqlite3_stmt* expired = statement(kDeleteExpired);
    if (!expired || !bind_scope(expired, policy.scope) || !bind_integer(expired, 3, static_cast<std::uint64_t>(now)) ||
        run(expired) != SQLITE_DONE)
        return std::nullopt;
    // Read before the second deletion, which replaces the count.
    std::uint64_t deleted = static_cast<std::uint64_t>(sqlite3_changes64(db));
    sqlite3_stmt* window = statement(kDeleteWindow);
    if (!window || !bind_scope(window, policy.scope) || !bind_integer(window, 3, policy.maximum_experiences) ||
        !bind_integer(window, 4, policy.maximum_storage_bytes) || run(window) != SQLITE_DONE)
        return std::nullopt;
    return deleted + static_cast<std::uint64_t>(sqlite3_changes64(db));
}

// The expired rows are found oldest first: rows expire in about the order they were written,
// so the walk passes over few rows that stay.
std::optional<std::uint64_t> SqliteSink::delete_expired(const Policy& policy, ScopeRows& rows, std::int64_t now) {
    // Answered from memory, so a write that finds nothing expired costs no query.
    const std::uint64_t due = rows.expired(now);
    if (due == 0) return 0;
    struct Found {
        std::int64_t sequence, expires_at, size;
    };
    std::vector<Found> found;
    sqlite3_stmt* walk = statement(kOldestRows);
    if (!walk || !bind_scope(walk, policy.scope)) return std::nullopt;
    int step = SQLITE_ROW;
    // Stops as soon as all due rows are found. With `now` 100, two rows due and expiries 50, 500,
    // 60 in sequence order, it visits three rows and takes the first and the third.
    while (found.size() < due && (step = sqlite3_step(walk)) == SQLITE_ROW) {
        const std::int64_t expires_at = sqlite3_column_int64(walk, 1);
        if (expires_at <= now)
            found.push_back({sqlite3_column_int64(walk, 0), expires_at, sqlite3_column_int64(walk, 2)});
    }
    // Ends the walk before the deletions change the table it was reading.
    finish(walk);
    if (step != SQLITE_ROW && step != SQLITE_DONE) return std::nullopt;
    // The table holds fewer expired rows than remembered. The statements do the work instead, and
    // `prune` reads the scope again because `known` is false.
    if (found.size() != due) {
        rows.known = false;
        return prune_by_statements(policy, now);
    }
    sqlite3* db = connection_.get();
    sqlite3_stmt* erase = statement(kDeleteRow);
    if (!erase) return std::nullopt;
    for (const Found& row : found) {
        const auto before = sqlite3_total_changes64(db);
        if (!bind_integer(erase, 1, static_cast<std::uint64_t>(row.sequence)) || run(erase) != SQLITE_DONE)
            return std::nullopt;
        // `sqlite3_changes64` leaves out what triggers changed, while the total includes it. A
        // difference means that a trigger touched further rows, which the reading cannot follow.
        if (sqlite3_changes64(db) != 1 || sqlite3_total_changes64(db) - before != 1) rows.known = false;
        rows.remove(row.expires_at, row.size);
    }
    return found.size();
}

// Both the rank and the running byte sum grow from the newest row down, so the rows past the
// window are the oldest ones, up to the first row whose removal brings the scope within both
// limits.
std::optional<std::uint64_t> SqliteSink::delete_past_window(const Policy& policy, ScopeRows& rows,
                                                            std::int64_t now) {
    // The byte sum is not negative while the scope is `ordered`, so the cast keeps its value and
    // allows a comparison with the unsigned limit.
    const auto over = [&](std::uint64_t count, std::int64_t bytes) {
        return count > policy.maximum_experiences || static_cast<std::uint64_t>(bytes) > policy.maximum_storage_bytes;
    };
    if (!over(rows.rows, rows.bytes)) return 0;
    struct Found {
        std::int64_t expires_at, size;
    };
    std::vector<Found> found;
    std::int64_t through = 0;
    std::uint64_t count = rows.rows;
    std::int64_t bytes = rows.bytes;
    sqlite3_stmt* walk = statement(kOldestRows);
    if (!walk || !bind_scope(walk, policy.scope)) return std::nullopt;
    int step = SQLITE_ROW;
    // Rehearses the removal on copies of the totals. With 30, 50, 40 bytes (oldest first) and a
    // limit of 100, the total of 120 falls to 90 after the first row, so `through` is that row's
    // sequence.
    while (over(count, bytes) && (step = sqlite3_step(walk)) == SQLITE_ROW) {
        through = sqlite3_column_int64(walk, 0);
        found.push_back({sqlite3_column_int64(walk, 1), sqlite3_column_int64(walk, 2)});
        --count;
        bytes -= found.back().size;
    }
    finish(walk);
    if (step != SQLITE_ROW && step != SQLITE_DONE) return std::nullopt;
    // The walk ran out of rows while the totals are still over: the remembered figures do not
    // belong to this table.
    if (over(count, bytes)) {
        rows.known = false;
        return prune_by_statements(policy, now);
    }
    sqlite3* db = connection_.get();
    // One range deletion up to `through` covers the rows found, since the walk began at the
    // scope's lowest sequence.
    sqlite3_stmt* erase = statement(kDeleteThrough);
    const auto before = sqlite3_total_changes64(db);
    if (!erase || !bind_scope(erase, policy.scope) || !bind_integer(erase, 3, static_cast<std::uint64_t>(through)) ||
        run(erase) != SQLITE_DONE)
        return std::nullopt;
    const auto changes = sqlite3_changes64(db);
    if (static_cast<std::size_t>(changes) != found.size() || sqlite3_total_changes64(db) - before != changes)
        rows.known = false;
    for (const Found& row : found) rows.remove(row.expires_at, row.size);
    return static_cast<std::uint64_t>(changes);
}

// Expects an open transaction whose write lock is held, or the reading could age before the
// deletions. Expired rows go first so that they take no place in the window: with a limit of two
// and an expired row newer than two live ones, the reverse order would drop a live row and leave
// just one.
std::optional<std::uint64_t> SqliteSink::prune(const Policy& policy, std::int64_t now) {
    ScopeRows& rows = rows_of(policy.scope);
    if (!rows.known && !load(policy, rows)) return std::nullopt;
    // Marked as not known, so the next pass reads the scope again and can return to the quicker
    // way once the odd rows are gone.
    if (!rows.ordered) {
        rows.known = false;
        return prune_by_statements(policy, now);
    }
    const auto expired = delete_expired(policy, rows, now);
    if (!expired) return std::nullopt;
    if (!rows.known) {
        // The walk met rows its reading did not hold: read again before the window.
        if (!load(policy, rows)) return std::nullopt;
        if (!rows.ordered) {
            rows.known = false;
            const auto rest = prune_by_statements(policy, now);
            return rest ? std::optional(*expired + *rest) : std::nullopt;
        }
    }
    const auto window = delete_past_window(policy, rows, now);
    if (!window) return std::nullopt;
    return *expired + *window;
}

// Each policy has a transaction of its own. The pass ends at the first failure, and what was
// committed for earlier policies stays.
bool SqliteSink::maintain() {
    // A file found gone was opened again at the path: the pass prunes that one.
    if (!file_in_place() && !connection_) return false;
    for (const Policy& policy : policies_) {
        // The write lock first, as the deletions would take it: nobody commits between the
        // reading of the data version and the deletions.
        version_checked_ = false;
        bool pruned = execute(kBeginImmediate) && check_data_version();
        if (pruned) pruned = prune(policy, wall_clock::unix_seconds()).has_value();
        if (pruned) pruned = execute(kCommit);
        if (!pruned) {
            // SQLite may have ended the transaction by itself, and a ROLLBACK without one is an
            // error.
            if (!sqlite3_get_autocommit(connection_.get())) execute(kRollback);
            forget_rows();
            return false;
        }
        // After the commit, because a checkpoint cannot run inside the transaction. Until then the
        // log may still hold pages with the deleted rows.
        if (local_store::truncate_wal(connection_.get()) != SQLITE_OK) return false;
        last_truncation_ = std::chrono::steady_clock::now();
    }
    return true;
}

// Two outcomes must be told apart: a payload without a row means nothing to store and is reported
// as delivered, while null means that the row could not be built.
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
    // The id fills a NOT NULL column and is part of the key that recognises a repeated response,
    // so a projection without a string id cannot become a row.
    const auto* id = response.is_object() ? response.get_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) return nullptr;
    const std::string response_id(id->get_string());
    auto experience_id = local_payload::experience_id(record);
    if (!experience_id) return nullptr;
    // The stricter limit wins: with 1000 from the policy and 600 from the caller, the payload may
    // have 600 bytes. The cast below caps the value for platforms with a smaller `size_t`.
    const std::uint64_t payload_limit = std::min(policy->maximum_experience_bytes, limit);
    const local_payload::Experience experience{record, *experience_id, response_id, response};
    auto payload = experience.write(static_cast<std::size_t>(std::min<std::uint64_t>(payload_limit, SIZE_MAX)));
    if (!payload) return nullptr;
    // The size is taken first, as the next statement moves the text away.
    pending->bytes = payload->size();
    pending->row.emplace(local_store::Row{*policy, std::move(*payload), std::move(*experience_id), response_id,
                                         local_store::whole_seconds(record.captured_at)});
    return pending;
}

// Runs inside the transaction `deliver` has begun and returns the number of rows deleted, not
// written. On failure `error` holds the SQLite code by which `deliver` decides whether the rest of
// the group can go on; the rollback is left to it.
std::optional<std::uint64_t> SqliteSink::write(const local_store::Row& row, int& error) {
    sqlite3* db = connection_.get();
    sqlite3_stmt* insert = statement(kInsert);
    const std::uint64_t expires_at = saturating::add(row.captured_at, row.policy.retention_seconds);
    if (!insert) {
        error = sqlite3_extended_errcode(db);
        return std::nullopt;
    }
    const auto before = sqlite3_total_changes64(db);
    if (!bind_text(insert, 1, row.experience_id) || !bind_text(insert, 2, row.policy.scope.user_id) ||
        !bind_text(insert, 3, row.policy.scope.application_id) || !bind_text(insert, 4, row.response_id) ||
        !bind_integer(insert, 5, row.captured_at) || !bind_integer(insert, 6, expires_at) ||
        !bind_integer(insert, 7, row.payload.size()) || !bind_text(insert, 8, row.payload)) {
        finish(insert);
        error = SQLITE_ERROR;
        return std::nullopt;
    }
    if (const int step = run(insert); step != SQLITE_DONE) {
        error = step;
        return std::nullopt;
    }
    // False when the row is already stored, which counts as success and makes a repeated delivery
    // harmless. These three values are read before another statement runs, and `sequence` means
    // this row only when `inserted` is true.
    const bool inserted = sqlite3_changes64(db) == 1;
    const bool side_effects = sqlite3_total_changes64(db) - before != sqlite3_changes64(db);
    const std::int64_t sequence = sqlite3_last_insert_rowid(db);
    // The write lock is held from the insert on: the data version read now stays true until
    // the commit.
    if (!check_data_version()) {
        error = sqlite3_extended_errcode(db);
        return std::nullopt;
    }
    // A trigger changed further rows, perhaps in other scopes, so all readings are dropped.
    if (side_effects) forget_rows();
    ScopeRows& rows = rows_of(row.policy.scope);
    // Converted just as `bind_integer` converts it, so the reading holds the number that is in the
    // column.
    const auto stored_expiry = static_cast<std::int64_t>(expires_at);
    const auto size = static_cast<std::int64_t>(row.payload.size());
    // Only a reading from before the insert needs the row added. A fresh `load` already sees it in
    // the table, and adding it again would count it twice.
    if (rows.known) {
        if (inserted) rows.add(stored_expiry, size);
    } else if (!load(row.policy, rows)) {
        error = sqlite3_extended_errcode(db);
        return std::nullopt;
    }
    const std::int64_t now = wall_clock::unix_seconds();
    std::uint64_t deleted = 0;
    // A row expired on arrival (a late delivery, a short retention) goes at once, not found by a
    // walk through the whole scope.
    if (inserted && stored_expiry <= now && rows.known && rows.ordered) {
        // `sequence` is the table's INTEGER PRIMARY KEY and so its rowid, which makes this a
        // direct deletion by key.
        sqlite3_stmt* erase = statement(kDeleteRow);
        if (!erase || !bind_integer(erase, 1, static_cast<std::uint64_t>(sequence)) || run(erase) != SQLITE_DONE) {
            error = sqlite3_extended_errcode(db);
            return std::nullopt;
        }
        if (sqlite3_changes64(db) == 1) {
            rows.remove(stored_expiry, size);
            ++deleted;
        } else {
            rows.known = false;
        }
    }
    // Runs even when the insert was a repeat, with the same `now`, so a row judged live above is
    // not judged anew by a later clock.
    const auto pruned = prune(row.policy, now);
    if (!pruned) {
        error = sqlite3_extended_errcode(db);
        return std::nullopt;
    }
    return deleted + *pruned;
}

// The answer has one flag per payload, in the order given. False asks for another delivery, which
// the unique constraints allow even if the row was in fact stored.
std::vector<bool> SqliteSink::deliver(std::span<delivery::Payload* const> payloads) {
    std::vector<bool> out(payloads.size(), true);
    std::vector<std::size_t> rows;
    // The payloads must be those `prepare` made, as the cast is not checked. One without a row
    // keeps its `true` and is never touched by `fail_all`.
    for (std::size_t i = 0; i < payloads.size(); ++i)
        if (static_cast<const local_store::Pending&>(*payloads[i]).row) rows.push_back(i);
    if (rows.empty()) return out;
    const auto fail_all = [&] {
        for (std::size_t index : rows) out[index] = false;
    };
    if (!connection_ && !reopen()) {
        fail_all();
        return out;
    }
    sqlite3* db = connection_.get();
    version_checked_ = false;
    // A deferred begin takes no lock yet; the first insert does, and waits there for at most the
    // busy timeout.
    if (!execute(kBegin)) {
        if (!sqlite3_get_autocommit(db)) execute(kRollback);
        fail_all();
        return out;
    }
    // Several rows share one transaction and one sync; each runs under a savepoint of its own,
    // so a failed row is rolled back alone and reported false.
    const bool grouped = rows.size() > 1;
    std::uint64_t deleted = 0;
    bool transaction_lost = false;
    for (std::size_t index : rows) {
        if (transaction_lost) {
            out[index] = false;
            continue;
        }
        const auto& row = *static_cast<const local_store::Pending&>(*payloads[index]).row;
        // Stays in place when the savepoint itself cannot be set, so that `ends_transaction` then
        // decides by the autocommit flag.
        int error = SQLITE_ERROR;
        std::optional<std::uint64_t> written;
        if (!grouped || execute(kSavepoint)) written = write(row, error);
        if (written && (!grouped || execute(kReleaseSavepoint))) {
            deleted += *written;
            continue;
        }
        out[index] = false;
        // The rollback takes back rows and deletions that the readings have already counted.
        forget_rows();
        // A row alone in its transaction has no savepoint to return to, so its failure ends the
        // transaction. In a group of three, a constraint error in the second row gives true,
        // false, true; a busy database gives false for all three.
        if (!grouped || ends_transaction(db, error)) {
            transaction_lost = true;
            continue;
        }
        // ROLLBACK TO undoes the changes but leaves the savepoint open. Without the release, the
        // next row would nest its own inside it.
        if (!execute(kRollbackToSavepoint) || !execute(kReleaseSavepoint)) transaction_lost = true;
    }
    // Nothing is stored without the commit, so rows already written are reported false too.
    if (transaction_lost || !execute(kCommit)) {
        if (!sqlite3_get_autocommit(db)) execute(kRollback);
        forget_rows();
        fail_all();
        // A row that could not be written is no sign of the file's fate; its retry will tell.
        return out;
    }
    // Rows committed into a file that is no longer at the path are not taken: they are
    // delivered again into the file opened there.
    if (!file_in_place()) {
        fail_all();
        return out;
    }
    // Only deletions call for emptying the log here, since it may still hold the pages of the rows
    // removed.
    if (deleted > 0) checkpoint_after_delivery();
    return out;
}

// The time is noted before the attempt, so a failed one also waits for the next interval. A
// failure is only counted, as the rows delivered are already committed.
void SqliteSink::checkpoint_after_delivery() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_truncation_ < options_.checkpoint_interval) return;
    last_truncation_ = now;
    if (local_store::truncate_wal(connection_.get()) != SQLITE_OK) ++maintenance_failures_;
}

// With a connection at hand, true means that its file is still at the path. When the file has
// moved, the answer is false even if the reopening succeeds, because the rows committed just
// before went into the old file; `maintain` looks at `connection_` to tell the two cases apart.
bool SqliteSink::file_in_place() {
    if (!connection_) return reopen();
    int moved = 0;
    // If SQLite cannot answer the question, the file counts as in place.
    if (sqlite3_file_control(connection_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved)
        return true;
    struct stat status {};
    // Serves only the wording of the event, and must be asked before the reopening creates a new
    // file at the path.
    const bool deleted = ::lstat(working_path_.c_str(), &status) != 0 && errno == ENOENT;
    // The log at the path still holds this file's pages, which a database opened there would
    // take for its own: they go into the file they belong to (wherever it now is) and the log is
    // emptied. Then the connection closes before anything is opened at the path; closing a
    // connection to a moved file neither checkpoints nor deletes the log and shared-memory files.
    statements_ = std::vector<local_store::Statement>(kStatementCount);
    local_store::truncate_wal(connection_.get());
    connection_.reset();
    forget_rows();
    // The numbers of `data_version` can be compared only within one connection.
    data_version_.reset();
    auto line = diag::event(kDatabaseGone);
    line["path"] = working_path_;
    line["cause"] = deleted ? "the database file was deleted" : "the path names another file";
    // Starts from the configured path, not the resolved one, so a directory link that now leads
    // elsewhere is followed anew.
    auto opened = local_store::open_database(options_.path, options_.owner);
    if (opened) {
        connection_ = std::move(*opened);
        if (const char* name = sqlite3_db_filename(connection_.get(), "main")) working_path_ = name;
        line["reopened"] = true;
    } else {
        line["reopened"] = false;
        line["error"] = opened.error();
    }
    diag::write(line);
    return false;
}

// Another attempt at the path after a failed reopening; says so once it opens.
bool SqliteSink::reopen() {
    // A failure is silent and leaves `connection_` empty, so the next delivery or maintenance pass
    // tries again. The statements and data version of the former connection were dropped in
    // `file_in_place`.
    auto opened = local_store::open_database(options_.path, options_.owner);
    if (!opened) return false;
    connection_ = std::move(*opened);
    keep_journals_in_memory(connection_.get());
    if (const char* name = sqlite3_db_filename(connection_.get(), "main")) working_path_ = name;
    auto line = diag::event(kDatabaseReopened);
    line["path"] = working_path_;
    diag::write(line);
    return true;
}

// Hands over the count and sets it to zero, so each failure is reported once.
std::uint64_t SqliteSink::take_maintenance_failures() { return std::exchange(maintenance_failures_, 0); }

// The policies are checked before the database is touched, so a refused configuration creates no
// file.
std::expected<std::shared_ptr<collector::Collector>, std::string_view> open_collector(
    collector::Configuration configuration, const CaptureConfiguration& local, uid_t owner) {
    auto list = policies(local);
    if (!list) return std::unexpected(list.error());
    // A null collector is a success here: no binding is enabled and there is nothing to store.
    // Callers must tell it apart from an error.
    if (list->empty()) return std::shared_ptr<collector::Collector>();
    auto connection = local_store::open_database(local.database_path, owner);
    if (!connection) return std::unexpected(connection.error());
    // Opening the sink includes the first pruning, so old rows are within the policies before the
    // collector exists to deliver new ones.
    auto sink = SqliteSink::open(std::move(*list), std::move(*connection),
                                 SqliteSink::Options{.path = local.database_path,
                                                     .owner = owner,
                                                     .group_rows = true,
                                                     .gather_wait = configuration.asynchronous_delivery});
    if (!sink) return std::unexpected(sink.error());
    return collector::Collector::make(std::move(configuration), collector::Destination::sqlite_sink,
                                      std::move(*sink));
}

}  // namespace qvn::capture::local
