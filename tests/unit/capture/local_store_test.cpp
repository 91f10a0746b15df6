// The local SQLite capture store: opening the traffic database (path resolution, the private-file
// checks with the owner, the known foreign schemas, the capture table's shape), pruning by
// policy, and the SQLite destination's rows, transactions and checkpoints.
#include "capture/sqlite/local_store.hpp"

#include "capture/sqlite/local_payload.hpp"
#include "json/diag.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <tuple>

namespace qvn::capture {
namespace local_store_test {

namespace fs = std::filesystem;
using local::Policy;
using local::SqliteSink;
using local_store::open_database;

// Gives a test a directory of its own and removes it with all its contents at the end. Anything
// that still has files open in it should be destroyed earlier, so it is declared first in the
// tests.
struct TempDirectory {
    TempDirectory() {
        std::string pattern = ::testing::TempDir() + "qvn-local-store-XXXXXX";
        // mkdtemp replaces the X characters inside the pattern itself, hence the writable buffer,
        // and creates the directory with access for its owner alone.
        path = ::mkdtemp(pattern.data());
    }
    ~TempDirectory() {
        // The overload with an error code does not throw for a failed removal, which matters
        // inside a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
    std::string path;
};

// A second connection, as another tool sharing the traffic database would hold.
class Inspector {
public:
    // Opens without SQLITE_OPEN_CREATE, so inspecting a path does not create a database there. No
    // busy timeout is set, so a statement that meets a lock fails at once instead of waiting.
    explicit Inspector(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr); }
    ~Inspector() { sqlite3_close_v2(db_); }
    // Runs one or more statements separated by semicolons and reports whether all of them
    // succeeded. Callers use the result both for setup and for taking locks.
    bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    // Returns all columns as text, with SQL NULL shown as the word NULL, so expected results can
    // be written as plain strings. A statement that cannot be prepared fails the test and gives no
    // rows.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            return out;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // The pointer belongs to SQLite and is valid until the next step or the finalize,
                // so the text is copied into the row straight away.
                const auto* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(std::move(row));
        }
        // Ends the read as well as freeing the statement. A statement left open would keep its
        // view of the database and could block the log truncation that several tests look for.
        sqlite3_finalize(statement);
        return out;
    }
    // The first column of the first row, or an empty string when there is no row, which makes a
    // comparison with a real value fail cleanly.
    std::string one(const std::string& sql) {
        auto got = rows(sql);
        return got.empty() || got[0].empty() ? "" : got[0][0];
    }

private:
    sqlite3* db_ = nullptr;
};

// Creates a file with exact content and permissions, for the checks that run before SQLite sees
// the file.
void make_file(const std::string& path, mode_t mode, std::string_view content = "") {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    // The mode given to a new file is narrowed by the process umask; chmod sets it exactly, so
    // 0644 really is 0644 on any machine that runs the tests.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Folds both outcomes into one string, "opened" or the error text, so a table of cases can hold a
// single expected value. The opened result goes out of scope on return.
std::string open_error(const std::string& path) {
    auto opened = open_database(path);
    return opened ? std::string("opened") : std::string(opened.error());
}

// Opens a path where nothing exists, looks at the result from outside, then opens it again with a
// row inside to show that the second opening keeps the data.
TEST(LocalStoreOpening, FreshFileIsPrivateHoldsTheCaptureTableAndReopens) {
    TempDirectory dir;
    const std::string path = dir.file("traffic.db");
    {
        auto opened = open_database(path);
        ASSERT_TRUE(opened) << opened.error();
    }
    struct stat status {};
    // lstat describes the path itself and would show a symbolic link as a link, so this checks the
    // very file that was created.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    // Clears the owner's read and write bits and expects nothing to remain. A file of mode 0644
    // would leave 044 and fail.
    EXPECT_EQ(status.st_mode & 0777 & ~0600, 0u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    Inspector db(path);
    // sqlite_sequence is created by SQLite because the capture table uses AUTOINCREMENT. The
    // automatic indexes behind the UNIQUE constraints are filtered out, since their names are
    // SQLite's own choice.
    EXPECT_EQ(db.rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"index", "gateway_capture_scope_sequence"},
                                                     {"table", "gateway_captures"},
                                                     {"table", "sqlite_sequence"}}));
    // Write-ahead mode is recorded in the database file, so this second connection sees what the
    // store has set.
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
    ASSERT_TRUE(db.exec("INSERT INTO gateway_captures (experience_id,user_id,application_id,response_id,captured_at,"
                        "expires_at,payload_bytes,payload) VALUES ('e','u','a','r',1,2,2,'{}')"));
    // The inspector is still connected here, so opening must also work while another tool has the
    // database open.
    auto again = open_database(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM gateway_captures"), "1");
}

// Separates the two ways a path can fail: the directory part cannot be resolved, or the last part
// is no usable file name. Nothing is created for a directory that does not exist.
TEST(LocalStoreOpening, PathResolution) {
    TempDirectory dir;
    // One real directory and a link to it, so the same place can be reached by two names.
    fs::create_directory(dir.file("real"));
    fs::create_directory_symlink(dir.file("real"), dir.file("linked"));
    EXPECT_EQ(open_error("/"), local_store::kCannotResolveDirectory);
    EXPECT_EQ(open_error("///"), local_store::kCannotResolveDirectory);
    EXPECT_EQ(open_error(dir.file("missing/traffic.db")), local_store::kCannotResolveDirectory);
    // The directory before the last slash exists, so it is the last part that is refused: ".."
    // here, and nothing at all after the trailing slash in the next line.
    EXPECT_EQ(open_error(dir.file("real/..")), local_store::kInvalidFilename);
    EXPECT_EQ(open_error(dir.file("real/")), local_store::kInvalidFilename);
    // A directory reached through a link is made canonical first.
    EXPECT_EQ(open_error(dir.file("linked/traffic.db")), "opened");
    // The path given went through the link, yet the file is found under the real directory.
    EXPECT_TRUE(fs::is_regular_file(dir.file("real/traffic.db")));
    // Dots inside the directory part are resolved and accepted; they are refused as the last part
    // only.
    EXPECT_EQ(open_error(dir.file("real/../real/./second.db")), "opened");
    EXPECT_TRUE(fs::is_regular_file(dir.file("real/second.db")));
}

// Links are refused even if their target would pass, and permissions are judged by the bits for
// group and others.
TEST(LocalStoreOpening, TheFileMustBeAPrivateRegularFileOfThisUser) {
    TempDirectory dir;
    const std::string target = dir.file("target.db");
    // The target is itself a private regular file, so the refusal further down can only be due to
    // the link.
    make_file(target, 0600);
    fs::create_symlink(target, dir.file("link.db"));
    // A link to nothing is refused as well, and the check after it shows that no file was created
    // at the place the link points to.
    fs::create_symlink(dir.file("nowhere.db"), dir.file("dangling.db"));
    fs::create_directory(dir.file("directory.db"));
    EXPECT_EQ(open_error(dir.file("link.db")), local_store::kNotRegularFile);
    EXPECT_EQ(open_error(dir.file("dangling.db")), local_store::kNotRegularFile);
    EXPECT_FALSE(fs::exists(dir.file("nowhere.db")));
    EXPECT_EQ(open_error(dir.file("directory.db")), local_store::kNotRegularFile);

    // What counts is that group and others have no bit at all: 0700 and 0400 pass, while 0601
    // fails for a single execute bit. The owner's own bits are not compared with 0600.
    for (auto [mode, accepted] : std::vector<std::pair<mode_t, bool>>{
             {0600, true}, {0700, true}, {0400, true}, {0640, false}, {0604, false}, {0601, false}, {0644, false}}) {
        // to_string writes the mode in decimal, so 0600 gives mode-384.db. The name merely has to
        // differ from case to case.
        const std::string path = dir.file("mode-" + std::to_string(mode) + ".db");
        make_file(path, mode);
        // Root may write to a file of mode 0400 and so can open it as a database. For an ordinary
        // user the opening would fail for lack of write permission, which is not what this case is
        // about.
        if (mode == 0400 && ::geteuid() != 0) continue;  // not writable for an ordinary user
        EXPECT_EQ(open_error(path), accepted ? std::string("opened") : std::string(local_store::kNotOwnerOnly))
            << std::oct << mode;
    }
}

// SQLite keeps data next to the database in files with these suffixes, so they fall under the same
// privacy rule. They may be absent, but one that exists must be a private regular file.
TEST(LocalStoreOpening, CompanionsMustBePrivateWhenPresent) {
    for (std::string suffix : {"-wal", "-shm", "-journal"}) {
        TempDirectory dir;
        const std::string path = dir.file("traffic.db");
        // Just the companion is created and not the database. That lets the next checks show the
        // order of work: a bad companion stops the opening before a new database file appears.
        make_file(path + suffix, 0644);
        EXPECT_EQ(open_error(path), local_store::kNotOwnerOnly) << suffix;
        EXPECT_FALSE(fs::exists(path)) << "checked before the file is created";
        fs::remove(path + suffix);
        // The link points to nothing, so a check that followed links would take the companion for
        // absent. It has to be seen as a link and refused.
        fs::create_symlink(dir.file("elsewhere"), path + suffix);
        EXPECT_EQ(open_error(path), local_store::kNotRegularFile) << suffix;
    }
}

// The expected owner is a parameter, so passing the current user's id plus one imitates a file of
// another user without root rights. The second argument tells whether the file may be missing.
TEST(LocalStoreOpening, OwnerIsComparedWithTheExpectedUser) {
    TempDirectory dir;
    const std::string path = dir.file("traffic.db");
    make_file(path, 0600);
    EXPECT_EQ(local_store::require_private_file(path, false), std::nullopt);
    EXPECT_EQ(local_store::require_private_file(path, false, ::geteuid() + 1), local_store::kNotOwnerOnly);
    // A missing file that may be missing is accepted before any owner is compared, so the wrong
    // owner does not matter here. The next line shows the same path refused when the file is
    // required.
    EXPECT_EQ(local_store::require_private_file(dir.file("missing"), true, ::geteuid() + 1), std::nullopt);
    EXPECT_EQ(local_store::require_private_file(dir.file("missing"), false), local_store::kCannotInspect);
    // The same parameter on open_database reaches its file check, so the refusal is tested through
    // the whole opening too.
    auto opened = open_database(path, ::geteuid() + 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), local_store::kNotOwnerOnly);
}

// Repeats the owner check with files that really belong to someone else. Only root can give a file
// away, so other users skip the test.
TEST(LocalStoreOpening, FilesOfAnotherOwnerAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    const uid_t other = 4242;
    {
        TempDirectory dir;
        const std::string path = dir.file("traffic.db");
        // Mode 0600 passes the permission check, which leaves the owner as the one reason to
        // refuse.
        make_file(path, 0600);
        ASSERT_EQ(::chown(path.c_str(), other, other), 0);
        EXPECT_EQ(open_error(path), local_store::kNotOwnerOnly);
    }
    for (std::string suffix : {"-wal", "-shm", "-journal"}) {
        TempDirectory dir;
        const std::string path = dir.file("traffic.db");
        // Opening once first leaves a good database at the path, so the second opening can fail on
        // the companion alone.
        ASSERT_EQ(open_error(path), "opened");
        make_file(path + suffix, 0600);
        ASSERT_EQ(::chown((path + suffix).c_str(), other, other), 0);
        EXPECT_EQ(open_error(path), local_store::kNotOwnerOnly) << suffix;
    }
}

// Builds a database holding the given statements before the store opens it.
std::string open_prepared(const std::vector<std::string>& statements) {
    // The directory lives until the function returns, so the opening below still finds the file,
    // and afterwards nothing of the case remains for the next one.
    TempDirectory dir;
    const std::string path = dir.file("traffic.db");
    // The inspector does not create files, so an empty one is made first; SQLite treats an empty
    // file as an empty database.
    make_file(path, 0600);
    {
        Inspector db(path);
        for (const auto& sql : statements)
            if (!db.exec(sql)) return "setup failed: " + sql;
    }
    // A failed setup returns its own text instead, which equals none of the expected outcomes, so
    // a broken statement shows up as a failed case.
    return open_error(path);
}

// The line breaks and indentation are part of the data, since definitions are compared as text
// after normalising. The order matters to the tests below: entry 1 is the table that gets an extra
// column, and the first three entries stand for an incomplete set.
const std::vector<std::string> kTraceSchema = {
    "CREATE TABLE trace_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT",
    "CREATE TABLE trace_records (\n        record_sha256 TEXT PRIMARY KEY CHECK(length(record_sha256)=64),\n"
    "        trace_id TEXT NOT NULL, payload TEXT NOT NULL\n    ) STRICT",
    "CREATE TABLE trace_imports (\n        import_id TEXT PRIMARY KEY, source_format TEXT NOT NULL,\n"
    "        source TEXT NOT NULL, metadata TEXT NOT NULL, created_at TEXT NOT NULL\n    ) STRICT",
    "CREATE TABLE trace_import_records (\n        import_id TEXT NOT NULL REFERENCES trace_imports(import_id),\n"
    "        ordinal INTEGER NOT NULL CHECK(ordinal>=0),\n"
    "        record_sha256 TEXT NOT NULL REFERENCES trace_records(record_sha256),\n"
    "        source TEXT NOT NULL,\n        PRIMARY KEY(import_id,ordinal)\n    ) STRICT",
    "CREATE TABLE trace_project_imports (\n        sequence INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "        project_id TEXT NOT NULL, import_id TEXT NOT NULL REFERENCES trace_imports(import_id),\n"
    "        UNIQUE(project_id,import_id)\n    ) STRICT",
};

// Eight tables, compared as text like the trace schema. Entry 7, the last, is the one a test
// widens with a column; leaving it off gives the incomplete set of seven.
const std::vector<std::string> kProjectSchema = {
    "CREATE TABLE project_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT",
    "CREATE TABLE project_config_versions (\n        project_id TEXT NOT NULL, version INTEGER NOT NULL "
    "CHECK(version>0),\n        sha256 TEXT NOT NULL CHECK(length(sha256)=64), payload BLOB NOT NULL,\n"
    "        PRIMARY KEY(project_id, version), UNIQUE(project_id, sha256)\n    ) STRICT",
    "CREATE TABLE project_config_heads (\n        project_id TEXT PRIMARY KEY, version INTEGER NOT NULL,\n"
    "        FOREIGN KEY(project_id, version) REFERENCES project_config_versions(project_id, version)\n    ) STRICT",
    "CREATE TABLE project_artifacts (\n        project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, artifact_type "
    "TEXT NOT NULL,\n        manifest BLOB NOT NULL, sha256 TEXT NOT NULL CHECK(length(sha256)=64),\n"
    "        PRIMARY KEY(project_id, artifact_id)\n    ) STRICT",
    "CREATE TABLE project_artifact_inputs (\n        project_id TEXT NOT NULL, artifact_id TEXT NOT NULL,\n"
    "        ordinal INTEGER NOT NULL CHECK(ordinal>=0),\n        input_id TEXT NOT NULL, sha256 TEXT NOT NULL "
    "CHECK(length(sha256)=64),\n        PRIMARY KEY(project_id, artifact_id, ordinal),\n"
    "        FOREIGN KEY(project_id, artifact_id) REFERENCES project_artifacts(project_id, artifact_id)\n    ) STRICT",
    "CREATE TABLE project_artifact_files (\n        project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, path TEXT "
    "NOT NULL,\n        sha256 TEXT NOT NULL CHECK(length(sha256)=64),\n"
    "        size_bytes INTEGER NOT NULL CHECK(size_bytes>=0),\n        payload BLOB, blob_path TEXT,\n"
    "        PRIMARY KEY(project_id, artifact_id, path),\n"
    "        FOREIGN KEY(project_id, artifact_id) REFERENCES project_artifacts(project_id, artifact_id),\n"
    "        CHECK((payload IS NULL) != (blob_path IS NULL))\n    ) STRICT",
    "CREATE TABLE project_state_records (\n        project_id TEXT NOT NULL, namespace TEXT NOT NULL, record_id TEXT "
    "NOT NULL,\n        revision INTEGER NOT NULL CHECK(revision>0), payload BLOB NOT NULL,\n"
    "        sha256 TEXT NOT NULL CHECK(length(sha256)=64),\n        PRIMARY KEY(project_id, namespace, record_id)\n"
    "    ) STRICT",
    "CREATE TABLE project_state_events (\n        project_id TEXT NOT NULL, namespace TEXT NOT NULL,\n"
    "        sequence INTEGER NOT NULL CHECK(sequence>0),\n        event_id TEXT NOT NULL, payload BLOB NOT NULL,\n"
    "        sha256 TEXT NOT NULL CHECK(length(sha256)=64),\n"
    "        PRIMARY KEY(project_id, namespace, sequence), UNIQUE(project_id, namespace, event_id)\n    ) STRICT",
};

// Takes the first list by value, so the shared schema constants stay unchanged while each case
// gets its own extended copy.
std::vector<std::string> plus(std::vector<std::string> list, const std::vector<std::string>& more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

// The definition with its column list in upper case and other line breaks; the table's name is
// kept, since names are looked up as written.
std::string shouting(std::string text) {
    // The cast to unsigned char is needed because toupper is not defined for negative values.
    // Starting at the first parenthesis leaves CREATE TABLE and the name as they were.
    for (std::size_t i = text.find('('); i < text.size(); ++i)
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    std::string out;
    // One newline becomes five white space characters, so the definitions match only if whole runs
    // of white space count as one space.
    for (char c : text) out += c == '\n' ? std::string(" \r\n\t ") : std::string(1, c);
    return out;
}

// Decides which databases the store agrees to share: those with no tables, those with its own
// table, and those holding a complete and unmodified trace or project schema. Any other table
// makes it refuse the file.
TEST(LocalStoreOpening, TablesOfOtherToolsAndUnknownTables) {
    using Statements = std::vector<std::string>;
    auto trace = plus(kTraceSchema, {"INSERT INTO trace_store_schema VALUES (1)"});
    auto project = plus(kProjectSchema, {"INSERT INTO project_store_schema VALUES (1)"});
    Statements trace_cased = {"INSERT INTO trace_store_schema VALUES (1)"};
    // Inserting before the last element keeps the tables in order and the INSERT at the end.
    // Appending would run that INSERT before its table exists, and the setup would fail.
    for (const auto& sql : kTraceSchema) trace_cased.insert(trace_cased.end() - 1, shouting(sql));
    Statements trace_added = trace;
    // The 21 characters replaced are exactly "payload TEXT NOT NULL", so the table stays valid SQL
    // and differs from the known definition by one column.
    trace_added[1].replace(trace_added[1].find("payload TEXT NOT NULL"), 21, "payload TEXT NOT NULL, extra TEXT");
    Statements project_added = project;
    // Same idea in the last project table: 13 characters, "event_id TEXT", are replaced by
    // themselves and a second column.
    project_added[7].replace(project_added[7].find("event_id TEXT"), 13, "event_id TEXT, more TEXT");
    struct Case {
        std::string name;
        Statements statements;
        std::string_view outcome;
    };
    // The tables allow version 1 alone, so the version 2 cases switch off CHECK constraints for
    // that connection first. Three trace tables without a version row are reported as incomplete,
    // so the set of tables is judged before the version. In the name pattern sqlite_% the
    // underscore stands for any character, which is why sqliteXnotes is skipped like SQLite's own
    // tables.
    const std::vector<Case> cases = {
        {"nothing", {}, "opened"},
        {"unknown table", {"CREATE TABLE notes (x)"}, local_store::kUnsupportedSchema},
        {"a table beside a view", {"CREATE VIEW v AS SELECT 1", "CREATE TABLE gateway_captures_x (x)"},
         local_store::kUnsupportedSchema},
        {"views, indexes and triggers are not tables",
         {"CREATE VIEW v AS SELECT 1", "CREATE TABLE gateway_captures (sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
          "experience_id TEXT NOT NULL UNIQUE, user_id TEXT NOT NULL, application_id TEXT NOT NULL, response_id TEXT "
          "NOT NULL, captured_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, payload_bytes INTEGER NOT NULL, "
          "payload TEXT NOT NULL, UNIQUE(user_id, application_id, response_id))",
          "CREATE INDEX extra_index ON gateway_captures(payload_bytes)",
          "CREATE TRIGGER t AFTER INSERT ON gateway_captures BEGIN SELECT 1; END"},
         "opened"},
        {"names matching sqlite_% are not counted", {"CREATE TABLE sqliteXnotes (x)"}, "opened"},
        {"trace schema", trace, "opened"},
        {"trace schema in other case and line breaks", trace_cased, "opened"},
        {"trace schema of version 2", plus(kTraceSchema, {"PRAGMA ignore_check_constraints=ON", "INSERT INTO trace_store_schema VALUES (2)"}),
         local_store::kUnsupportedTrace},
        {"trace schema without version", kTraceSchema, local_store::kUnsupportedTrace},
        {"three trace tables", Statements(kTraceSchema.begin(), kTraceSchema.begin() + 3),
         local_store::kIncompleteTrace},
        {"trace table with an added column", trace_added, local_store::kIncompatibleTrace},
        {"project schema", project, "opened"},
        {"both schemas", plus(trace, project), "opened"},
        {"project schema of version 2", plus(kProjectSchema, {"PRAGMA ignore_check_constraints=ON", "INSERT INTO project_store_schema VALUES (2)"}),
         local_store::kUnsupportedProject},
        {"seven project tables", Statements(kProjectSchema.begin(), kProjectSchema.begin() + 7),
         local_store::kIncompleteProject},
        {"project table with an added column", project_added, local_store::kIncompatibleProject},
    };
    for (const Case& c : cases) EXPECT_EQ(open_prepared(c.statements), c.outcome) << c.name;
}

// The store's own table is judged by its columns and unique constraints and not by its text,
// unlike the foreign schemas. A table made elsewhere is accepted if the store's inserts and
// conflict rules work on it.
TEST(LocalStoreOpening, CaptureTableOfAnotherShapeIsRefused) {
    const std::string columns =
        "sequence INTEGER PRIMARY KEY AUTOINCREMENT, experience_id TEXT NOT NULL UNIQUE, user_id TEXT NOT NULL, "
        "application_id TEXT NOT NULL, response_id TEXT NOT NULL, captured_at INTEGER NOT NULL, "
        "expires_at INTEGER NOT NULL, payload_bytes INTEGER NOT NULL, payload TEXT NOT NULL";
    // Kept apart from the columns so that a case can add a column before it or leave it out
    // altogether.
    const std::string unique = ", UNIQUE(user_id, application_id, response_id)";
    struct Case {
        std::string name;
        std::string definition;
        std::string_view outcome;
    };
    // An extra column is harmless if an insert that does not mention it still works, so nullable
    // columns and columns with a default pass, and NOT NULL without a default fails. Both
    // uniqueness rules are required, because repeated records are recognised by them. The
    // replacements work on a copy of the column list, and their lengths cover exactly the searched
    // text, such as 12 for "payload TEXT".
    const std::vector<Case> cases = {
        {"the store's own shape", columns + unique, "opened"},
        {"other layout", "sequence   integer primary key autoincrement, experience_id text not null unique,\n"
                         "user_id text not null, application_id text not null, response_id text not null,\n"
                         "captured_at integer not null, expires_at integer not null, payload_bytes integer not null,\n"
                         "payload text not null, unique (user_id,application_id,response_id)",
         "opened"},
        {"a column missing", "sequence INTEGER PRIMARY KEY, experience_id TEXT NOT NULL UNIQUE, payload TEXT NOT NULL",
         local_store::kUnsupportedSchema},
        {"an extra column an insert must fill", columns + ", note TEXT NOT NULL" + unique,
         local_store::kUnsupportedSchema},
        {"an extra nullable column", columns + ", note TEXT" + unique, "opened"},
        {"an extra column with a default", columns + ", note TEXT NOT NULL DEFAULT ''" + unique, "opened"},
        {"a column of another type",
         std::string(columns).replace(columns.find("payload TEXT"), 12, "payload BLOB") + unique,
         local_store::kUnsupportedSchema},
        {"a nullable column", std::string(columns).replace(columns.find("response_id TEXT NOT NULL"), 25,
                                                           "response_id TEXT") + unique,
         local_store::kUnsupportedSchema},
        {"no scope uniqueness", columns, local_store::kUnsupportedSchema},
        {"no experience uniqueness",
         std::string(columns).replace(columns.find(" UNIQUE"), 7, "") + unique, local_store::kUnsupportedSchema},
        {"unrelated shape", "a INTEGER, b TEXT", local_store::kUnsupportedSchema},
    };
    for (const Case& c : cases)
        EXPECT_EQ(open_prepared({"CREATE TABLE gateway_captures (" + c.definition + ")"}), c.outcome) << c.name;
}

TEST(LocalStoreOpening, DefinitionsCompareAfterNormalising) {
    // Letters become lower case, runs of white space become one space and both ends are trimmed.
    EXPECT_EQ(local_store::normalize_definition("  CREATE\tTABLE\r\n  x (A  INT) "), "create table x (a int)");
    // White space is shortened but not added or removed completely: "x(a)" and "x (a)" stay
    // different, so a definition without that space does not match one that has it.
    EXPECT_NE(local_store::normalize_definition("CREATE TABLE x(a)"), local_store::normalize_definition("CREATE TABLE x (a)"));
}

// ---- Pruning and rows ------------------------------------------------------------------------

Policy policy_of(std::string user, std::string application) {
    // The limits are wide, 1000 rows, 1 GiB in total, 1 MiB per row and about eleven and a half
    // days, so nothing is pruned unless a test tightens the limit it is about.
    Policy policy;
    policy.scope = {std::move(user), std::move(application)};
    policy.enabled = true;
    policy.maximum_experiences = 1'000;
    policy.maximum_storage_bytes = 1 << 30;
    policy.maximum_experience_bytes = 1 << 20;
    policy.retention_seconds = 1'000'000;
    return policy;
}

// The same unit and epoch as the captured_at and expires_at columns, so tests can write expiry
// times relative to now.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Brings up a store as a program would: open the database, then hand the connection to the sink,
// with room in between for rows left by an earlier run. The order of the members matters in both
// directions: path is built from dir, and sink is destroyed before dir deletes the files.
struct Store {
    explicit Store(std::vector<Policy> policies, SqliteSink::Options options = {}) : path(dir.file("traffic.db")) {
        // The database is opened first because that creates the capture table which the hook below
        // inserts into.
        auto connection = open_database(path);
        EXPECT_TRUE(connection);
        // Rows written before the sink starts: as an earlier run of the gateway left them.
        if (before) before(path);
        // The connection moves into the sink. Opening the sink also prunes, so rows added by the
        // hook are already reduced when the constructor returns.
        auto opened = SqliteSink::open(std::move(policies), std::move(*connection), std::move(options));
        EXPECT_TRUE(opened);
        if (opened) sink = std::move(*opened);
    }
    // The constructor does all the work before a test has the object in hand, so the hook has to
    // be set beforehand, and being static it applies to all stores made after that. A test that
    // sets it must reset it, or a later store would call a lambda whose captured variables are
    // gone.
    static inline std::function<void(const std::string&)> before;

    TempDirectory dir;
    std::string path;
    std::unique_ptr<SqliteSink> sink;
};

// Adds one row per size, oldest first, with ids such as count-0 and count-1. The size goes into
// payload_bytes while the payload itself stays "{}", so byte limits can be tested without large
// texts.
void insert_rows(const std::string& path, const std::string& user, const std::vector<std::int64_t>& sizes,
                 std::int64_t expires_at) {
    Inspector db(path);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string id = user + "-" + std::to_string(i);
        ASSERT_TRUE(db.exec("INSERT INTO gateway_captures (experience_id,user_id,application_id,response_id,"
                            "captured_at,expires_at,payload_bytes,payload) VALUES ('" +
                            id + "','" + user + "','a','" + id + "',0," + std::to_string(expires_at) + "," +
                            std::to_string(sizes[i]) + ",'{}')"));
    }
}

// Lists a user's rows from oldest to newest over a new connection, so it sees what has been
// committed and nothing of an unfinished transaction.
std::vector<std::string> response_ids(const std::string& path, const std::string& user) {
    Inspector db(path);
    std::vector<std::string> out;
    for (auto& row : db.rows("SELECT response_id FROM gateway_captures WHERE user_id='" + user + "' ORDER BY sequence"))
        out.push_back(row[0]);
    return out;
}

// Rows are placed before the sink opens, so this tests the pruning done at opening. Five users
// cover the count limit, the byte limit, expiry, a row that stays and a scope without a policy.
TEST(LocalStorePruning, WindowByCountAndBytesAndExpiry) {
    Policy by_count = policy_of("count", "a");
    by_count.maximum_experiences = 2;
    Policy by_bytes = policy_of("bytes", "a");
    by_bytes.maximum_storage_bytes = 100;
    // Lowered together with the storage limit, since a policy may not allow an experience larger
    // than its whole storage.
    by_bytes.maximum_experience_bytes = 100;
    const std::int64_t later = now_seconds() + 100'000;
    Store::before = [&](const std::string& path) {
        insert_rows(path, "count", {1, 1, 1, 1, 1}, later);
        // Oldest first: newest-first running sums are 40, 90, 110, 120.
        insert_rows(path, "bytes", {10, 20, 50, 40}, later);
        // The expiry equals the current second, and a row counts as expired once its expiry is not
        // later than now, so these go at once.
        insert_rows(path, "expired", {1, 1}, now_seconds());
        insert_rows(path, "kept", {1}, later);
        // Expired long ago, but no policy names this user, so pruning must leave all three rows
        // alone.
        insert_rows(path, "unbound", {1, 1, 1}, 0);
    };
    Store store({by_count, by_bytes, policy_of("expired", "a"), policy_of("kept", "a")});
    // Cleared right away: the lambda refers to local variables of this test.
    Store::before = nullptr;
    ASSERT_TRUE(store.sink);
    EXPECT_EQ(response_ids(store.path, "count"), (std::vector<std::string>{"count-3", "count-4"}));
    // With 100 bytes allowed, the sums 40 and 90 fit and 110 does not, so the two newest rows stay
    // and the 20-byte row goes, along with the older one.
    EXPECT_EQ(response_ids(store.path, "bytes"), (std::vector<std::string>{"bytes-2", "bytes-3"}));
    EXPECT_TRUE(response_ids(store.path, "expired").empty());
    EXPECT_EQ(response_ids(store.path, "kept").size(), 1u);
    // Rows no policy names are never touched.
    EXPECT_EQ(response_ids(store.path, "unbound").size(), 3u);
    // A size of zero shows that the pruning pass ended with a truncating checkpoint. The file
    // still exists because the sink keeps its connection open.
    EXPECT_EQ(fs::file_size(store.path + "-wal"), 0u);
}

// Deleting rows and truncating the log are separate steps. A reader can prevent the second, and
// the pass then reports failure although the deletions are committed.
TEST(LocalStorePruning, BlockedCheckpointFailsThePassButKeepsItsDeletions) {
    Store store({policy_of("u", "a")});
    ASSERT_TRUE(store.sink);
    // Inserted after the sink has opened, with expiry 0, so the next maintenance pass has two rows
    // to delete.
    insert_rows(store.path, "u", {1, 1}, 0);
    Inspector reader(store.path);
    ASSERT_TRUE(reader.exec("BEGIN"));
    // BEGIN alone takes no snapshot; the first read does. From here the reader needs the log as it
    // is, and it cannot be truncated.
    ASSERT_EQ(reader.one("SELECT COUNT(*) FROM gateway_captures"), "2");
    EXPECT_FALSE(store.sink->maintain());
    ASSERT_TRUE(reader.exec("COMMIT"));
    // The rows are gone although maintain() returned false, so the deletion was not rolled back
    // with the failed checkpoint.
    EXPECT_TRUE(response_ids(store.path, "u").empty());
    // With the reader finished, the same call succeeds even though there is nothing left to
    // delete.
    EXPECT_TRUE(store.sink->maintain());
}

// The id in this body becomes the row's response_id, so two records with this body collide within
// a scope unless a test changes the id.
constexpr const char* kChatBody =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})";

// Builds a complete record that the sink stores as it stands; the tests then damage or replace
// single parts. The protocol is left at its default, which the payload reports as
// chat_completions.
record::Record chat_record(std::string request_id, std::string identity = "u", std::string context = "") {
    record::Record record;
    record.request.request_id = std::move(request_id);
    // The identity becomes the user_id of the row and the last value its application_id; the
    // policies of these tests are found by that pair.
    record.request.scope = {"org", std::move(identity), "a"};
    record.request.model_id = "model-x";
    record.request.context = std::make_shared<boost::json::value>(
        boost::json::parse(context.empty() ? R"({"schema_version":1,"request":{"model":"m"}})" : context));
    record::JsonResponse json;
    json.status = 200;
    json.body = boost::json::parse(kChatBody);
    record.response = record::Response{std::move(json)};
    record.deployment_id = "dep-0";
    // The quarter second is exact in binary. It shows the difference between the payload, which
    // keeps the fraction, and the column, which holds whole seconds.
    record.captured_at = static_cast<double>(now_seconds()) + 0.25;
    return record;
}

// The payload of a prepared record: its row, none (nothing to store) or null (not prepared).
std::unique_ptr<local_store::Pending> prepared(SqliteSink& sink, const record::Record& record,
                                               std::uint64_t limit = 1 << 20) {
    // The sink returns its payload through a base class pointer. Ownership is released and taken
    // over at once under the real type, so tests can look at the row; a null result stays null.
    auto payload = sink.prepare(record, limit);
    return std::unique_ptr<local_store::Pending>(static_cast<local_store::Pending*>(payload.release()));
}

// Passes plain pointers, so the caller keeps the payloads and may deliver the same one again after
// a failure. The answer has one flag per payload, in the order given.
std::vector<bool> deliver(SqliteSink& sink, std::vector<local_store::Pending*> payloads) {
    std::vector<delivery::Payload*> list(payloads.begin(), payloads.end());
    return sink.deliver(list);
}

// Follows one record from prepare to the stored row, then compares both the columns and the JSON
// payload with it.
TEST(LocalStoreSink, StoresAChatRowWithItsPayload) {
    Store store({policy_of("u", "a")});
    ASSERT_TRUE(store.sink);
    // previous_response_id is an object here and not a string, to show that it is passed on as
    // whatever JSON the client sent.
    auto record = chat_record("req-1", "u",
                              R"({"schema_version":1,"session_id":"s-1","request":{"model":"m",)"
                              R"("previous_response_id":{"any":[1]}}})");
    auto pending = prepared(*store.sink, record);
    ASSERT_TRUE(pending && pending->row);
    EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{true});
    Inspector db(store.path);
    // length() counts characters for text and bytes for a blob, so the cast gives the byte length
    // that payload_bytes has to match.
    auto rows = db.rows("SELECT experience_id,user_id,application_id,response_id,captured_at,expires_at,"
                        "payload_bytes,length(CAST(payload AS BLOB)),typeof(payload) FROM gateway_captures");
    ASSERT_EQ(rows.size(), 1u);
    const auto expected_id = local_payload::experience_id(record);
    ASSERT_TRUE(expected_id);
    EXPECT_EQ(rows[0][0], *expected_id);
    EXPECT_EQ(rows[0][0].size(), 11u + 64u);
    EXPECT_EQ(rows[0][1], "u");
    EXPECT_EQ(rows[0][2], "a");
    EXPECT_EQ(rows[0][3], "chatcmpl-1");
    // Leaves five seconds for a slow run between making the record and checking it.
    EXPECT_LE(std::llabs(std::stoll(rows[0][4]) - now_seconds()), 5);
    // The expiry is the capture time plus the policy's retention, which is 1,000,000 seconds in
    // policy_of().
    EXPECT_EQ(std::stoll(rows[0][5]) - std::stoll(rows[0][4]), 1'000'000);
    EXPECT_EQ(rows[0][6], rows[0][7]);
    EXPECT_EQ(rows[0][8], "text");
    const auto payload = boost::json::parse(db.one("SELECT payload FROM gateway_captures")).as_object();
    std::vector<std::string> keys;
    for (const auto& member : payload) keys.emplace_back(member.key());
    // Compared as an ordered list, so a change in the order in which the members are written fails
    // as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "experience_id", "response_id", "episode_id",
                                              "parent_response_id", "scope", "protocol", "captured_at", "request",
                                              "response", "provenance"}));
    EXPECT_EQ(payload.at("schema_version"), 1);
    EXPECT_EQ(payload.at("episode_id"), "s-1");
    // The client's value appears twice in the payload: here as the parent and again inside the
    // request below.
    EXPECT_EQ(payload.at("parent_response_id"), boost::json::parse(R"({"any":[1]})"));
    EXPECT_EQ(payload.at("scope"), boost::json::parse(R"({"user_id":"u","application_id":"a"})"));
    EXPECT_EQ(payload.at("protocol"), "chat_completions");
    EXPECT_DOUBLE_EQ(payload.at("captured_at").as_double(), record.captured_at);
    EXPECT_EQ(payload.at("response"), boost::json::parse(kChatBody));
    EXPECT_EQ(payload.at("provenance"),
              boost::json::parse(R"({"source_id":"req-1","model_id":"model-x","deployment_id":"dep-0"})"));
    const auto& request = payload.at("request").as_object();
    std::vector<std::string> request_keys;
    for (const auto& member : request) request_keys.emplace_back(member.key());
    EXPECT_EQ(request_keys, (std::vector<std::string>{"qvn_context", "qvn_capture_output", "previous_response_id"}));
    // The request context is stored whole, in addition to the values taken out of it.
    EXPECT_EQ(request.at("qvn_context"), *record.request.context);
    EXPECT_EQ(request.at("previous_response_id"), boost::json::parse(R"({"any":[1]})"));
    const auto& output = request.at("qvn_capture_output").as_object();
    std::vector<std::string> output_keys;
    for (const auto& member : output) output_keys.emplace_back(member.key());
    EXPECT_EQ(output_keys, (std::vector<std::string>{"response", "provider_reasoning", "provider_reasoning_source_json",
                                                     "provider_tool_calls_json", "metrics", "gemini_thought_parts",
                                                     "gemini_thought_parts_source_json"}));
    EXPECT_EQ(output.at("response").at("kind"), "json");
    EXPECT_EQ(output.at("response").at("body"), boost::json::parse(kChatBody));
    // The body has no reasoning; the member is still present with a null value, as the key list
    // above requires.
    EXPECT_TRUE(output.at("provider_reasoning").is_null());
}

// Tells apart three results of prepare: a payload with a row, a payload without one because there
// is nothing to keep, and a null pointer because the record should be kept but cannot be turned
// into a row.
TEST(LocalStoreSink, WhatIsStoredWhatIsNothingAndWhatCannotBePrepared) {
    enum Outcome { row, nothing, unprepared };
    using Edit = std::function<void(record::Record&)>;
    // Builds a stream from frame texts. "[DONE]" is not JSON, so it is put in as a string while
    // the other frames are parsed.
    const auto sse = [](std::vector<std::string> frames, std::uint16_t status = 200) {
        record::SseResponse out;
        out.status = status;
        for (const auto& frame : frames) out.frames.push_back(frame == "[DONE]" ? boost::json::value("[DONE]")
                                                                                : boost::json::parse(frame));
        return out;
    };
    // A minimal finished stream: one frame with content, one with the finish reason, then the end
    // mark. The cases below leave out the mark or set one flag.
    const std::vector<std::string> chat_frames = {
        R"({"id":"c-1","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"hi"},"finish_reason":null}]})",
        R"({"id":"c-1","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"};
    struct Case {
        std::string name;
        Edit edit;
        Outcome outcome;
    };
    // A response is worth keeping if its status is 2xx, it carries no error member and, for a
    // stream, it ran to the end mark without being cut or losing its client. A response of that
    // kind without a usable text id cannot be prepared. The incomplete status of the responses
    // protocol still counts as a finished answer.
    const std::vector<Case> cases = {
        {"json 200", [](auto&) {}, row},
        {"json 201", [](auto& r) { std::get<record::JsonResponse>(r.response->kind).status = 201; }, row},
        {"json 300", [](auto& r) { std::get<record::JsonResponse>(r.response->kind).status = 300; }, nothing},
        {"json 404", [](auto& r) { std::get<record::JsonResponse>(r.response->kind).status = 404; }, nothing},
        {"json with an error member",
         [](auto& r) { std::get<record::JsonResponse>(r.response->kind).body.as_object()["error"] = "bad"; }, nothing},
        {"no response", [](auto& r) { r.response.reset(); }, nothing},
        {"scope no policy names", [](auto& r) { r.request.scope.identity_id = "stranger"; }, nothing},
        {"id that is a number",
         [](auto& r) { std::get<record::JsonResponse>(r.response->kind).body.as_object()["id"] = 7; }, unprepared},
        {"id missing", [](auto& r) { std::get<record::JsonResponse>(r.response->kind).body.as_object().erase("id"); },
         unprepared},
        {"source text is projected in place of the body",
         [](auto& r) {
             // The parsed body gets a numeric id that would make the record impossible to prepare,
             // while the source text keeps the good one. The expected row therefore proves that
             // the source text is read.
             auto& json = std::get<record::JsonResponse>(r.response->kind);
             json.source_json = std::string(kChatBody);
             json.body.as_object()["id"] = 7;
         },
         row},
        {"sse stream", [&](auto& r) { r.response = record::Response{sse(chat_frames)}; }, row},
        {"sse without DONE",
         [&](auto& r) { r.response = record::Response{sse({chat_frames[0], chat_frames[1]})}; }, nothing},
        {"sse truncated",
         [&](auto& r) {
             // The stream still has its end mark, so the flag alone is what rules it out.
             auto s = sse(chat_frames);
             s.truncated = true;
             r.response = record::Response{std::move(s)};
         },
         nothing},
        {"sse client gone",
         [&](auto& r) {
             auto s = sse(chat_frames);
             s.client_disconnected = true;
             r.response = record::Response{std::move(s)};
         },
         nothing},
        {"sse 500", [&](auto& r) { r.response = record::Response{sse(chat_frames, 500)}; }, nothing},
        {"responses incomplete is stored",
         [](auto& r) {
             // The protocol decides how the body is read, so it is changed together with a body of
             // the matching shape.
             r.request.protocol = record::Protocol::responses;
             record::JsonResponse json;
             json.status = 200;
             json.body = boost::json::parse(R"({"id":"resp-1","object":"response","status":"incomplete","output":[]})");
             r.response = record::Response{std::move(json)};
         },
         row},
        {"messages", [](auto& r) {
             r.request.protocol = record::Protocol::messages;
             record::JsonResponse json;
             json.status = 200;
             json.body = boost::json::parse(
                 R"({"id":"msg-1","type":"message","role":"assistant","content":[],"stop_reason":"end_turn"})");
             r.response = record::Response{std::move(json)};
         },
         row},
    };
    for (const Case& c : cases) {
        // A new store for each case, since most of them reuse the same ids and would collide in a
        // shared one.
        Store store({policy_of("u", "a")});
        ASSERT_TRUE(store.sink);
        auto record = chat_record("req-1");
        c.edit(record);
        auto pending = prepared(*store.sink, record);
        const Outcome outcome = !pending ? unprepared : pending->row ? row : nothing;
        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (!pending) continue;
        // A payload without a row also counts as delivered, so the caller does not keep retrying
        // something that has nothing to write.
        EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{true}) << c.name;
        EXPECT_EQ(response_ids(store.path, "u").size(), c.outcome == row ? 1u : 0u) << c.name;
    }
}

// Measures the payload once, then places each of the two limits exactly at that size and one byte
// below it while the other stays at 1 MiB.
TEST(LocalStoreSink, PayloadLimitIsTheSmallerOfPolicyAndRecordLimit) {
    Store probe({policy_of("u", "a")});
    ASSERT_TRUE(probe.sink);
    auto record = chat_record("req-1");
    auto sized = prepared(*probe.sink, record);
    ASSERT_TRUE(sized && sized->row);
    const std::uint64_t size = sized->row->payload.size();
    // The payload reports its text length as its size.
    EXPECT_EQ(sized->bytes, size);
    // Both limits are inclusive: a payload of exactly the allowed size is stored, and one byte
    // less room is enough to leave it out, whichever of the two limits is the tight one.
    for (auto [policy_limit, record_limit, stored] :
         std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{{size, 1 << 20, true},
                                                                     {size - 1, 1 << 20, false},
                                                                     {1 << 20, size, true},
                                                                     {1 << 20, size - 1, false}}) {
        Policy policy = policy_of("u", "a");
        policy.maximum_experience_bytes = policy_limit;
        Store store({policy});
        ASSERT_TRUE(store.sink);
        // The same record is prepared again, so its text has the length measured above.
        auto pending = prepared(*store.sink, record, record_limit);
        EXPECT_EQ(pending && pending->row, stored) << policy_limit << " " << record_limit;
    }
}

// The conversation id from the request's metadata comes first and the session id is the fallback.
TEST(LocalStoreSink, EpisodeIdentifier) {
    // One byte over 512, the longest identifier accepted as a conversation id here.
    const std::string long_id(513, 'c');
    struct Case {
        std::string context;
        boost::json::value episode;
    };
    // A conversation id that is too long, blank or not a string is passed over in favour of the
    // session id. An accepted one is kept as sent, with its surrounding spaces. If neither is a
    // string, the episode is JSON null; a number is not turned into text.
    const std::vector<Case> cases = {
        {R"({"schema_version":1,"request":{"metadata":{"conversation_id":"conv"}},"session_id":"s"})", "conv"},
        {R"({"schema_version":1,"request":{"metadata":{"conversation_id":"  conv  "}}})", "  conv  "},
        {R"({"schema_version":1,"request":{"metadata":{"conversation_id":")" + long_id + R"("}},"session_id":"s"})",
         "s"},
        {R"({"schema_version":1,"request":{"metadata":{"conversation_id":" "}},"session_id":""})", ""},
        {R"({"schema_version":1,"request":{"metadata":{"conversation_id":5}},"session_id":7})", nullptr},
        {R"({"schema_version":1,"request":{}})", nullptr},
    };
    Store store({policy_of("u", "a")});
    ASSERT_TRUE(store.sink);
    for (const Case& c : cases) {
        auto pending = prepared(*store.sink, chat_record("req-1", "u", c.context));
        ASSERT_TRUE(pending && pending->row) << c.context;
        EXPECT_EQ(boost::json::parse(pending->row->payload).at("episode_id"), c.episode) << c.context;
    }
}

TEST(LocalStoreSink, CaptureTimeInWholeSeconds) {
    // The fraction is cut and not rounded, so 100.9 gives 100. Negative values and NaN give 0, and
    // 2^64, one more than the type can hold, gives the largest value. Converting such doubles
    // directly would be undefined in C++.
    EXPECT_EQ(local_store::whole_seconds(100.9), 100u);
    EXPECT_EQ(local_store::whole_seconds(-3.0), 0u);
    EXPECT_EQ(local_store::whole_seconds(std::nan("")), 0u);
    EXPECT_EQ(local_store::whole_seconds(18446744073709551616.0), UINT64_MAX);
    Policy policy = policy_of("u", "a");
    // The record below is dated 100 seconds after the epoch. With this retention it expires about
    // 1100 seconds from now; with a usual one it would be expired on arrival and deleted in the
    // same delivery.
    policy.retention_seconds = static_cast<std::uint64_t>(now_seconds()) + 1'000;
    Store store({policy});
    ASSERT_TRUE(store.sink);
    auto record = chat_record("req-1");
    record.captured_at = 100.9;
    auto pending = prepared(*store.sink, record);
    ASSERT_TRUE(pending && pending->row);
    EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{true});
    Inspector db(store.path);
    // The column holds 100, and the expiry is counted from that whole number, so the difference is
    // exactly the retention.
    EXPECT_EQ(db.rows("SELECT captured_at, expires_at - captured_at FROM gateway_captures"),
              (std::vector<std::vector<std::string>>{{"100", std::to_string(policy.retention_seconds)}}));
    EXPECT_DOUBLE_EQ(boost::json::parse(db.one("SELECT payload FROM gateway_captures")).at("captured_at").as_double(),
                     100.9);
}

// A delivery that deleted rows truncates the log once the interval since the last truncation
// has passed (here none).
SqliteSink::Options checkpoint_every_time() {
    SqliteSink::Options options;
    // An interval of zero has passed at any time, so each pruning delivery goes on to truncate the
    // log.
    options.checkpoint_interval = std::chrono::milliseconds(0);
    return options;
}

// Delivering a row prunes its scope in the same call, so the limits hold without waiting for a
// maintenance pass.
TEST(LocalStoreSink, DeliveriesPruneTheirScopeAndCheckpoint) {
    Policy one = policy_of("u", "a");
    one.maximum_experiences = 1;
    Policy short_lived = policy_of("short", "a");
    short_lived.retention_seconds = 1;
    Store store({one, short_lived}, checkpoint_every_time());
    ASSERT_TRUE(store.sink);
    // With room for one row, each delivery pushes out the one before it, which is checked after
    // every round.
    for (std::string id : {"r1", "r2", "r3"}) {
        auto record = chat_record(id);
        // The ids must differ: a response id that the scope already holds is not inserted, and
        // nothing would be pushed out.
        std::get<record::JsonResponse>(record.response->kind).body.as_object()["id"] = "resp-" + id;
        auto pending = prepared(*store.sink, record);
        ASSERT_TRUE(pending && pending->row);
        EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{true});
        EXPECT_EQ(response_ids(store.path, "u"), std::vector<std::string>{"resp-" + id});
    }
    EXPECT_EQ(fs::file_size(store.path + "-wal"), 0u);
    EXPECT_EQ(store.sink->take_maintenance_failures(), 0u);
    // Already expired when delivered: inserted and deleted in one transaction, still a success.
    auto old = chat_record("old", "short");
    // Captured at 1000 and kept for one second, so it expired at 1001, long before now.
    old.captured_at = 1000.0;
    auto pending = prepared(*store.sink, old);
    ASSERT_TRUE(pending && pending->row);
    EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{true});
    EXPECT_TRUE(response_ids(store.path, "short").empty());
    Inspector db(store.path);
    // AUTOINCREMENT numbers are used up even by deleted rows. Three rows of the first scope and
    // the expired one make 4, which proves that the expired row really was inserted.
    EXPECT_EQ(db.one("SELECT seq FROM sqlite_sequence WHERE name='gateway_captures'"), "4");
}

// The first two records are the same request; the third is another request that got the same
// response id. The second collides on the experience id, the third on user, application and
// response id together.
TEST(LocalStoreSink, RepeatedRecordsAndResponseIdsStoreOneRow) {
    Store store({policy_of("u", "a")});
    ASSERT_TRUE(store.sink);
    auto first = prepared(*store.sink, chat_record("req-1"));
    auto again = prepared(*store.sink, chat_record("req-1"));
    auto other_request_same_response = prepared(*store.sink, chat_record("req-2"));
    ASSERT_TRUE(first && again && other_request_same_response);
    EXPECT_EQ(first->row->experience_id, again->row->experience_id);
    EXPECT_NE(first->row->experience_id, other_request_same_response->row->experience_id);
    // All three count as delivered. A row that is already there is what the caller wanted, and
    // reporting failure would make it retry without end.
    EXPECT_EQ(deliver(*store.sink, {first.get(), again.get(), other_request_same_response.get()}),
              (std::vector<bool>{true, true, true}));
    EXPECT_EQ(response_ids(store.path, "u").size(), 1u);
}

// A locked database is a passing condition: the delivery reports false, writes nothing, and the
// same payload can be delivered later.
TEST(LocalStoreSink, BusyDatabaseFailsTheRowWhichLaterSucceeds) {
    Store store({policy_of("u", "a")});
    ASSERT_TRUE(store.sink);
    auto pending = prepared(*store.sink, chat_record("req-1"));
    ASSERT_TRUE(pending && pending->row);
    {
        Inspector writer(store.path);
        // IMMEDIATE takes the write lock at once, without waiting for a first write, so the sink
        // cannot write while this transaction is open.
        ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
        EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{false});
        ASSERT_TRUE(writer.exec("ROLLBACK"));
    }
    EXPECT_TRUE(response_ids(store.path, "u").empty());
    // The very payload that failed is delivered again, so a failed attempt must leave it intact.
    EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{true});
    EXPECT_EQ(response_ids(store.path, "u").size(), 1u);
}

TEST(LocalStoreSink, ATableChangedUnderTheStoreFailsAndRollsBack) {
    Store store({policy_of("u", "a")});
    ASSERT_TRUE(store.sink);
    auto pending = prepared(*store.sink, chat_record("req-1"));
    ASSERT_TRUE(pending && pending->row);
    {
        Inspector db(store.path);
        // The new table has the columns that pruning reads but lacks some that the insert names,
        // such as experience_id and payload, so it is the insert that fails.
        ASSERT_TRUE(db.exec("DROP TABLE gateway_captures; CREATE TABLE gateway_captures (sequence INTEGER PRIMARY KEY, "
                            "user_id TEXT, application_id TEXT, expires_at INTEGER, payload_bytes INTEGER)"));
    }
    EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{false});
    Inspector db(store.path);
    // Nothing may remain of the failed row's transaction.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM gateway_captures"), "0");
}

// Truncating the log after each pruning delivery would be costly, so deliveries do it at most once
// per interval, while a maintenance pass ignores the interval.
TEST(LocalStoreSink, PruningDeliveriesTruncateTheLogAtMostOncePerInterval) {
    Policy one = policy_of("u", "a");
    one.maximum_experiences = 1;
    SqliteSink::Options options;
    // An hour does not pass during the test, so the deliveries leave the log untruncated.
    options.checkpoint_interval = std::chrono::hours(1);
    Store store({one}, options);
    ASSERT_TRUE(store.sink);
    for (std::string id : {"r1", "r2", "r3"}) {
        auto record = chat_record(id);
        std::get<record::JsonResponse>(record.response->kind).body.as_object()["id"] = "resp-" + id;
        auto pending = prepared(*store.sink, record);
        ASSERT_TRUE(pending && pending->row);
        EXPECT_EQ(deliver(*store.sink, {pending.get()}), std::vector<bool>{true});
    }
    EXPECT_EQ(response_ids(store.path, "u"), std::vector<std::string>{"resp-r3"});
    // Pruning itself has happened, as the single remaining row shows; merely the log is still
    // there.
    EXPECT_GT(fs::file_size(store.path + "-wal"), 0u);
    // The pruning pass truncates whatever the interval.
    EXPECT_TRUE(store.sink->maintain());
    EXPECT_EQ(fs::file_size(store.path + "-wal"), 0u);
    EXPECT_EQ(store.sink->take_maintenance_failures(), 0u);
}

// A delivery that stored its row stays a success even if the truncation after it is blocked. The
// trouble is counted separately so that it is not lost.
TEST(LocalStoreSink, CheckpointBlockedAfterAPruningDeliveryCountsAMaintenanceFailure) {
    Policy one = policy_of("u", "a");
    one.maximum_experiences = 1;
    Store store({one}, checkpoint_every_time());
    ASSERT_TRUE(store.sink);
    auto first = prepared(*store.sink, chat_record("r1"));
    ASSERT_TRUE(first && first->row);
    EXPECT_EQ(deliver(*store.sink, {first.get()}), std::vector<bool>{true});
    Inspector reader(store.path);
    ASSERT_TRUE(reader.exec("BEGIN"));
    // This read fixes the reader's snapshot before the second delivery. The log frames written
    // after it cannot be dropped while the reader stays open.
    ASSERT_EQ(reader.one("SELECT COUNT(*) FROM gateway_captures"), "1");
    auto record = chat_record("r2");
    std::get<record::JsonResponse>(record.response->kind).body.as_object()["id"] = "other";
    auto second = prepared(*store.sink, record);
    ASSERT_TRUE(second && second->row);
    // Two rows with a limit of one: the delivery deletes the older row, and with the zero interval
    // it tries to truncate the log right after.
    EXPECT_EQ(deliver(*store.sink, {second.get()}), std::vector<bool>{true});
    // Taking the count also resets it, so a failure is reported once and the next call gives 0.
    EXPECT_EQ(store.sink->take_maintenance_failures(), 1u);
    EXPECT_EQ(store.sink->take_maintenance_failures(), 0u);
    ASSERT_TRUE(reader.exec("COMMIT"));
    EXPECT_EQ(response_ids(store.path, "u"), std::vector<std::string>{"other"});
}

// ---- Pruning from the scope's totals, against the pruning statements ---------------------------

// The store's contract for one delivered row, run as written on a database of its own: one
// transaction with the insert and the two pruning statements.
class ReferenceStore {
public:
    // Connects to an existing database, which has to hold the capture table already.
    explicit ReferenceStore(const std::string& path) : db(path) {}

    // The values are put into the SQL text directly, which works because the test's ids and
    // payloads contain no quotes.
    void deliver(const local_store::Row& row) {
        const Policy& policy = row.policy;
        const std::string scope = "'" + policy.scope.user_id + "','" + policy.scope.application_id + "'";
        // Added as unsigned numbers and then converted to the signed type that the column holds.
        const auto expires_at = static_cast<std::int64_t>(row.captured_at + policy.retention_seconds);
        ASSERT_TRUE(db.exec("BEGIN DEFERRED"));
        ASSERT_TRUE(db.exec("INSERT INTO gateway_captures\n"
                            "         (experience_id,user_id,application_id,response_id,captured_at,expires_at,"
                            "payload_bytes,payload)\n         VALUES ('" + row.experience_id + "'," + scope + ",'" +
                            row.response_id + "'," + std::to_string(row.captured_at) + "," +
                            std::to_string(expires_at) + "," + std::to_string(row.payload.size()) + ",'" +
                            row.payload + "') ON CONFLICT DO NOTHING"));
        // Pruning runs even if the insert met a conflict and added nothing, so a repeated delivery
        // still clears expired rows.
        prune(policy);
        ASSERT_TRUE(db.exec("COMMIT"));
    }

    // Two deletions in a fixed order. Expired rows go first so that they use up neither places nor
    // bytes in the window that the second statement computes.
    void prune(const Policy& policy) {
        const std::string user = "'" + policy.scope.user_id + "'";
        const std::string application = "'" + policy.scope.application_id + "'";
        ASSERT_TRUE(db.exec("DELETE FROM gateway_captures WHERE user_id=" + user + " AND application_id=" +
                            application + " AND expires_at<=" + std::to_string(now_seconds())));
        // Numbers the rows from newest to oldest and adds up their sizes in the same order, then
        // deletes those beyond either limit. With 9000 bytes allowed and sizes 4000, 3000, 2500
        // and 100 from the newest, the sums are 4000, 7000, 9500 and 9600, so the last two go,
        // though the 100 bytes alone would have fitted.
        ASSERT_TRUE(db.exec("DELETE FROM gateway_captures WHERE sequence IN (\n"
                            "           SELECT sequence FROM (\n"
                            "             SELECT sequence, ROW_NUMBER() OVER (ORDER BY sequence DESC) AS rank,\n"
                            "               SUM(payload_bytes) OVER (ORDER BY sequence DESC) AS bytes\n"
                            "             FROM gateway_captures WHERE user_id=" + user + " AND application_id=" +
                            application + "\n           ) WHERE rank>" + std::to_string(policy.maximum_experiences) +
                            " OR bytes>" + std::to_string(policy.maximum_storage_bytes) + ")"));
    }

    // Public so that the test can write the same foreign rows here as it writes to the real store.
    Inspector db;
};

std::vector<std::vector<std::string>> all_rows(const std::string& path) {
    // The temporary connection lives until the rows are copied out and closes right after, so it
    // does not hold up a later checkpoint. The sequence is part of the result, so both databases
    // must also have numbered their rows alike.
    return Inspector(path).rows(
        "SELECT sequence, user_id, response_id, expires_at, payload_bytes FROM gateway_captures ORDER BY sequence");
}

// A fixed pseudo-random sequence, the same on every run.
struct Steps {
    // The start value must not be zero: shifting and xoring zero gives zero again, and the
    // sequence would stand still.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::uint64_t below(std::uint64_t n) {
        // Three shift and xor steps mix the state; the remainder then gives a number from 0 to n -
        // 1, so n must be at least 1.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % n;
    }
};

// Runs 400 mixed steps on the store and on a reference that executes the pruning statements
// literally, and compares the tables after each step. The store may decide what to prune from its
// running totals, but the result must be the same, also when other tools change the table behind
// its back.
TEST(LocalStorePruning, TotalsKeepTheRowsThePruningStatementsKeep) {
    Policy by_count = policy_of("count", "a");
    // The three policies limit by count, by bytes, and by both, so either limit can be the one
    // that decides.
    by_count.maximum_experiences = 7;
    Policy by_bytes = policy_of("bytes", "a");
    by_bytes.maximum_storage_bytes = 9'000;
    by_bytes.maximum_experience_bytes = 4'000;
    Policy both = policy_of("both", "a");
    both.maximum_experiences = 12;
    both.maximum_storage_bytes = 20'000;
    both.maximum_experience_bytes = 4'000;
    const std::vector<Policy> policies = {by_count, by_bytes, both};
    Store store(policies, checkpoint_every_time());
    ASSERT_TRUE(store.sink);
    TempDirectory other;
    const std::string reference_path = other.file("reference.db");
    // Creates the reference database with the store's own schema; the connection is dropped at the
    // end of the statement, and the reference then makes its own.
    ASSERT_TRUE(open_database(reference_path));
    ReferenceStore reference(reference_path);
    Inspector writer(store.path);
    // Taken once. The two databases are pruned at slightly different moments, so all expiry times
    // used below are at least 50 seconds away from now and both sides judge them alike.
    const std::int64_t now = now_seconds();
    Steps steps;
    int number = 0;
    // Foreign rows: the same statement on both databases, as another tool would write them.
    const auto both_exec = [&](const std::string& sql) {
        // The same statements in the same order give the same sequence numbers in both databases,
        // which the comparison relies on.
        ASSERT_TRUE(writer.exec(sql)) << sql;
        ASSERT_TRUE(reference.db.exec(sql)) << sql;
    };
    // Expiry and size are passed as SQL text and not as numbers, so a step can also write a quoted
    // string into those columns.
    const auto foreign_row = [&](const std::string& user, const std::string& expires_at, const std::string& size) {
        const std::string id = "foreign-" + std::to_string(++number);
        both_exec("INSERT INTO gateway_captures (experience_id,user_id,application_id,response_id,captured_at,"
                  "expires_at,payload_bytes,payload) VALUES ('" + id + "','" + user + "','a','" + id + "',0," +
                  expires_at + "," + size + ",'{}')");
    };
    const auto row_of = [&](const Policy& policy, std::uint64_t captured_at, std::size_t size) {
        local_store::Row row;
        row.policy = policy;
        // The running number makes each experience id unique, so a conflict can come from a
        // repeated response id alone.
        const std::string id = std::to_string(++number);
        row.experience_id = "experience-" + id;
        // Now and then a response id the scope already holds: not inserted, still pruned.
        row.response_id = "response-" + std::to_string(steps.below(8) == 0 && number > 3 ? number - 3 : number);
        // The row's length is what the store counts; the text need not be JSON, because a prepared
        // row is not parsed again on delivery here.
        row.payload = std::string(size, 'p');
        row.captured_at = captured_at;
        return row;
    };
    for (int step = 0; step < 400; ++step) {
        // One number picks the kind of step: below 55 deliveries, to 74 foreign rows, to 81
        // foreign deletions, to 85 rows of an unbound scope, to 87 malformed rows, to 91 their
        // removal, and the rest a maintenance pass.
        const std::uint64_t what = steps.below(100);
        const Policy& policy = policies[steps.below(policies.size())];
        if (what < 55) {
            // One delivery, or a group of them in one call.
            const std::size_t count = what < 40 ? 1 : 2 + steps.below(4);
            // Sized in advance, because the payload list holds pointers to the elements and
            // growing the vector would move them.
            std::vector<local_store::Pending> pending(count);
            std::vector<delivery::Payload*> payloads;
            for (auto& item : pending) {
                // The policy is chosen per row, so one group may mix scopes and a scope may turn
                // up in it more than once. A row dated twice its retention ago has been expired
                // for one full retention, 1,000,000 seconds here.
                const Policy& chosen = policies[steps.below(policies.size())];
                // Mostly fresh rows; some expired on arrival.
                const std::uint64_t captured_at = steps.below(10) == 0
                                                      ? static_cast<std::uint64_t>(now) - 2 * chosen.retention_seconds
                                                      : static_cast<std::uint64_t>(now);
                // Sizes run from 100 to 3999 bytes, below the 4000 that two of the policies allow
                // for a single experience.
                item.row = row_of(chosen, captured_at, 100 + steps.below(3'900));
                payloads.push_back(&item);
            }
            EXPECT_EQ(store.sink->deliver(payloads), std::vector<bool>(count, true)) << "step " << step;
            // The reference commits each row by itself, in order. A group delivered in one call
            // must therefore leave the same rows as separate deliveries would.
            for (const auto& item : pending) reference.deliver(*item.row);
        } else if (what < 75) {
            // Another tool's row of a bound scope: already expired or not, in the middle of the
            // scope's order.
            const bool expired = steps.below(3) == 0;
            // This row enters the scope without the store being told, so totals remembered from an
            // earlier delivery no longer match the table.
            foreign_row(policy.scope.user_id, std::to_string(expired ? now - 50 : now + 100'000),
                        std::to_string(steps.below(2'000)));
        } else if (what < 82) {
            // Another tool deletes a row.
            both_exec("DELETE FROM gateway_captures WHERE sequence=(SELECT sequence FROM gateway_captures WHERE "
                      "user_id='" + policy.scope.user_id + "' ORDER BY sequence LIMIT 1 OFFSET " +
                      std::to_string(steps.below(4)) + ")");
        } else if (what < 86) {
            // Rows of a scope no policy names are never touched.
            foreign_row("unbound", std::to_string(now - 50), "10");
        } else if (what < 88) {
            // Rows that break the window's order (a negative size, a size or expiry as text) are
            // pruned by the statements themselves until they are gone.
            foreign_row(policy.scope.user_id, steps.below(2) ? "'soon'" : std::to_string(now + 100'000),
                        steps.below(2) ? "-500" : "'big'");
        } else if (what < 92) {
            // An INTEGER column keeps text that is not a number as text, which typeof reveals.
            // After this step the sizes and expiries in the table are proper integers again.
            both_exec("DELETE FROM gateway_captures WHERE typeof(payload_bytes)<>'integer' OR payload_bytes<0 OR "
                      "typeof(expires_at)<>'integer'");
        } else {
            // A maintenance pass covers all policies at once, so the reference is pruned for each
            // of them before the comparison.
            EXPECT_TRUE(store.sink->maintain()) << "step " << step;
            for (const Policy& each : policies) reference.prune(each);
        }
        // Asserted at each step, so the run stops at the first difference and names the step that
        // caused it.
        ASSERT_EQ(all_rows(store.path), all_rows(reference_path)) << "step " << step;
    }
    // Two empty tables would also compare equal; this makes sure that the run ended with something
    // in them.
    EXPECT_FALSE(all_rows(store.path).empty());
    EXPECT_EQ(store.sink->take_maintenance_failures(), 0u);
}

// A group shares one call, but a row that fails must not take its neighbours with it.
TEST(LocalStoreSink, ARowThatFailsInAGroupRollsBackAlone) {
    Store store({policy_of("u", "a")});
    ASSERT_TRUE(store.sink);
    {
        Inspector db(store.path);
        // The trigger makes the insert of one chosen response id fail while the database stays
        // usable for the others.
        ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON gateway_captures WHEN NEW.response_id='bad' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // All three elements exist before pointers to them are collected; the length of the pointer
    // list then serves as the index of the next one to fill.
    std::vector<local_store::Pending> pending(3);
    std::vector<delivery::Payload*> payloads;
    for (std::string id : {"first", "bad", "last"}) {
        auto& item = pending[payloads.size()];
        item.row = local_store::Row{policy_of("u", "a"), "{}", "experience-" + id, id,
                                    static_cast<std::uint64_t>(now_seconds())};
        payloads.push_back(&item);
    }
    // The flags follow the order of the payloads: the middle row is reported as failed, and the
    // row after it is still stored.
    EXPECT_EQ(store.sink->deliver(payloads), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(response_ids(store.path, "u"), (std::vector<std::string>{"first", "last"}));
}

// Registered as the default file system while alive: counts the statement journals SQLite opens
// as files (a row's savepoint journal spilled out of memory).
class JournalFiles {
public:
    // Starts from a copy of the default file system, so all operations except opening a file go on
    // working as before.
    JournalFiles() : base_(sqlite3_vfs_find(nullptr)), shim_(*base_) {
        shim_.zName = "journal-files";
        // xOpen is a plain function pointer and cannot capture anything, so the object is reached
        // through this field.
        shim_.pAppData = this;
        shim_.xOpen = [](sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
            auto* self = static_cast<JournalFiles*>(vfs->pAppData);
            if (flags & SQLITE_OPEN_SUBJOURNAL) ++self->opened;
            // The call is passed on with the original structure and not the copy, whose pAppData
            // now points to this object and not to what the original expects.
            return self->base_->xOpen(self->base_, name, file, flags, out);
        };
        // The second argument makes it the default, so connections opened from now on without a
        // named file system go through it.
        sqlite3_vfs_register(&shim_, 1);
    }
    ~JournalFiles() {
        sqlite3_vfs_unregister(&shim_);
        // Registering the original again with the flag set makes it the default once more.
        // Connections opened through the copy must be closed by then.
        sqlite3_vfs_register(base_, 1);
    }
    int opened = 0;

private:
    // Declared before the copy because the copy is initialised from it.
    sqlite3_vfs* base_;
    sqlite3_vfs shim_;
};

TEST(LocalStoreSink, AGroupOfPruningRowsKeepsItsRowJournalsOutOfFiles) {
    // Created before the store, so the store's connection uses the counting file system and is
    // closed before that is taken away.
    JournalFiles journals;
    Policy held = policy_of("u", "a");
    // With two rows held and four delivered per round, each round after the first has to delete
    // large rows inside the group.
    held.maximum_experiences = 2;
    Store store({held});
    ASSERT_TRUE(store.sink);
    {
        Inspector db(store.path);
        // Row r-5 is the second row of the second round, as 1 * 4 + 1 = 5. Its failure makes the
        // store undo one row in the middle of a group, which needs the journal to be correct and
        // not just small.
        ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON gateway_captures WHEN NEW.response_id='r-5' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // Rows of 100 KB: deleting one (its pages zeroed for secure_delete) journals more than the
    // 64 KiB SQLite keeps in memory by default.
    const std::string payload = "{\"p\":\"" + std::string(100'000, 'x') + "\"}";
    for (int round = 0; round < 3; ++round) {
        std::vector<local_store::Pending> pending(4);
        std::vector<delivery::Payload*> payloads;
        for (int i = 0; i < 4; ++i) {
            const std::string id = "r-" + std::to_string(round * 4 + i);
            pending[i].row = local_store::Row{held, payload, "experience-" + id, id,
                                              static_cast<std::uint64_t>(now_seconds())};
            payloads.push_back(&pending[i]);
        }
        std::vector<bool> expected(4, true);
        // The second round holds r-4 to r-7, so index 1 is the refused r-5.
        if (round == 1) expected[1] = false;
        EXPECT_EQ(store.sink->deliver(payloads), expected);
        if (round == 1) {
            // Of the accepted rows r-4, r-6 and r-7 the two newest stay; the failed row left no
            // gap or remnant.
            EXPECT_EQ(response_ids(store.path, "u"), (std::vector<std::string>{"r-6", "r-7"}));
        }
    }
    EXPECT_EQ(response_ids(store.path, "u"), (std::vector<std::string>{"r-10", "r-11"}));
    // All three rounds, including the undone row, ran without SQLite opening a journal file of
    // this kind.
    EXPECT_EQ(journals.opened, 0);
}

// ---- The database file deleted or replaced under the store -------------------------------------

struct DiagnosticLines {
    DiagnosticLines() {
        // The callback keeps a pointer to this object, so it has to be removed in the destructor
        // before the list of lines disappears.
        diag::set_sink_for_tests([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~DiagnosticLines() { diag::set_sink_for_tests(nullptr); }
    // The JSON objects of the lines written so far, taken.
    std::vector<boost::json::object> take() {
        // Each line has a fixed prefix before its JSON text; it is cut off by length before
        // parsing.
        std::vector<boost::json::object> out;
        for (const auto& line : lines)
            out.push_back(boost::json::parse(std::string_view(line).substr(diag::kPrefix.size())).as_object());
        // Emptying the list means that the next call returns what was written since this one,
        // which lets a test check that nothing new was reported.
        lines.clear();
        return out;
    }
    std::vector<std::string> lines;
};

// Walks through four states of the path: deleted, replaced by another database, blocked by a link,
// and free again. On a Unix system an open file can be written after its name is gone, so without
// a check such rows would vanish unnoticed while being reported as stored.
TEST(LocalStoreSink, AFileDeletedOrReplacedUnderTheStoreFailsItsDeliveriesAndIsOpenedAgain) {
    // Declared before the store so that it is still listening while the store shuts down.
    DiagnosticLines diagnostics;
    Store store({policy_of("u", "a")});
    ASSERT_TRUE(store.sink);
    // Makes a new record for each call; the id serves as both request id and response id, so a
    // retry with the same id stands for the same delivery.
    const auto deliver_one = [&](std::string id) {
        auto record = chat_record(id);
        std::get<record::JsonResponse>(record.response->kind).body.as_object()["id"] = id;
        auto pending = prepared(*store.sink, record);
        return deliver(*store.sink, {pending.get()});
    };
    ASSERT_EQ(deliver_one("before"), std::vector<bool>{true});

    // Deleted: the delivery that wrote into the unlinked file is not taken; the path is a new
    // private database, and the same delivery retried lands there.
    fs::remove(store.path);
    // Reported as failed, because the row went into a file that no path leads to any more. The
    // caller's retry is what saves it.
    EXPECT_EQ(deliver_one("gone"), std::vector<bool>{false});
    auto lines = diagnostics.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("event"), "local_capture_database_gone");
    EXPECT_EQ(lines[0].at("path"), boost::json::value(store.path));
    EXPECT_EQ(lines[0].at("cause"), "the database file was deleted");
    EXPECT_EQ(lines[0].at("reopened"), true);
    struct stat status {};
    ASSERT_EQ(::lstat(store.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u);
    EXPECT_EQ(deliver_one("gone"), std::vector<bool>{true});
    // The row "before" went away with the deleted file; the new database starts with the retried
    // one.
    EXPECT_EQ(response_ids(store.path, "u"), std::vector<std::string>{"gone"});
    EXPECT_TRUE(diagnostics.take().empty());
    // Checks that the database created in place of the deleted one is sound as a whole and not
    // just readable in one table.
    EXPECT_EQ(Inspector(store.path).one("PRAGMA integrity_check"), "ok");

    // Replaced by another database: the same, and the rows go into the file now at the path.
    const std::string elsewhere = store.dir.file("elsewhere.db");
    ASSERT_TRUE(open_database(elsewhere));
    // A rename puts a complete, valid database at the path in one step. The path exists and would
    // pass the private-file checks, so the change shows only by its being a different file.
    fs::rename(elsewhere, store.path);
    EXPECT_EQ(deliver_one("replaced"), std::vector<bool>{false});
    lines = diagnostics.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("cause"), "the path names another file");
    EXPECT_EQ(deliver_one("replaced"), std::vector<bool>{true});
    EXPECT_EQ(response_ids(store.path, "u"), std::vector<std::string>{"replaced"});

    // Nothing that passes the private-file checks at the path: no row is taken, and the pruning
    // pass fails, until the path can be opened again.
    fs::remove(store.path);
    // The link's target does not exist, so following it would create a file there; a later check
    // makes sure that this did not happen.
    fs::create_symlink(store.dir.file("target.db"), store.path);
    EXPECT_EQ(deliver_one("waiting"), std::vector<bool>{false});
    lines = diagnostics.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("reopened"), false);
    EXPECT_EQ(lines[0].at("error"), boost::json::value(local_store::kNotRegularFile));
    // Still failing, but the line about it was written the first time. The empty list below shows
    // that repeated attempts do not repeat the message.
    EXPECT_EQ(deliver_one("waiting"), std::vector<bool>{false});
    EXPECT_FALSE(store.sink->maintain());
    EXPECT_TRUE(diagnostics.take().empty());
    EXPECT_FALSE(fs::exists(store.dir.file("target.db")));
    fs::remove(store.path);
    // Taken at the first attempt, unlike after the deletion and the replacement: here the store
    // had no database open, so it opened the path first and then wrote the row.
    EXPECT_EQ(deliver_one("waiting"), std::vector<bool>{true});
    lines = diagnostics.take();
    ASSERT_EQ(lines.size(), 1u);
    // The recovery is reported by an event of its own, since the earlier line had said that
    // reopening failed.
    EXPECT_EQ(lines[0].at("event"), "local_capture_database_reopened");
    EXPECT_EQ(response_ids(store.path, "u"), std::vector<std::string>{"waiting"});
    EXPECT_TRUE(store.sink->maintain());
}

// Opens the whole collector in place of the sink alone: first with nothing to capture, then with
// one binding, then with settings it must refuse.
TEST(LocalStoreCollector, NothingEnabledTouchesNoFile) {
    TempDirectory dir;
    local::CaptureConfiguration local;
    local.database_path = dir.file("traffic.db");
    local.queue_capacity = 8;
    collector::Configuration configuration;
    configuration.delivery = {8, 64 << 20, 1 << 20};
    configuration.maximum_pending_records = 8;
    configuration.maximum_pending_bytes = 8 << 20;
    configuration.maximum_request_bytes = 1 << 20;
    configuration.maximum_response_bytes = 1 << 20;
    configuration.ttl_seconds = 60;
    auto none = local::open_collector(configuration, local);
    ASSERT_TRUE(none);
    // Success with a null collector: having nothing enabled is not an error, so callers have to
    // check the pointer as well as the result.
    EXPECT_EQ(*none, nullptr);
    EXPECT_FALSE(fs::exists(local.database_path));

    local.bindings.push_back({"main", policy_of("u", "a")});
    auto made = local::open_collector(configuration, local);
    ASSERT_TRUE(made) << made.error();
    ASSERT_NE(*made, nullptr);
    EXPECT_TRUE(fs::exists(local.database_path));
    // Closes with a deadline of five seconds, so a collector that cannot finish fails the test
    // instead of hanging it.
    EXPECT_TRUE((*made)->close_until(delivery::steady_clock()->now() + std::chrono::seconds(5)));

    configuration.spill = spill::Configuration{"/tmp", 1 << 20, 65536, 0, 4096};
    auto refused = local::open_collector(configuration, local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), collector::kSpillNeedsSplitRecords);
    // Cleared again, so that the next refusal is due to the byte budget alone.
    configuration.spill.reset();
    // The limit for a request, a response and one more item of 1 MiB each, plus a fixed extra:
    // 3,145,728 + 1,447 = 3,147,175 bytes is refused, and one byte more, 3,147,176, is accepted
    // below.
    configuration.delivery.maximum_bytes = 3 * (1 << 20) + 1'447;
    refused = local::open_collector(configuration, local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), collector::kBudgetTooSmall);
    configuration.delivery.maximum_bytes = 3 * (1 << 20) + 1'448;
    made = local::open_collector(configuration, local);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE((*made)->close_until(delivery::steady_clock()->now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qvn::capture
