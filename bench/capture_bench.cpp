// Capture records: writing a typical Chat record (4 KiB prompt, 1 KiB answer) into its bounded
// buffer, and projecting a 200-event Chat stream; each beside the baseline of reading the same
// bytes with the project's JSON reader. The local SQLite store: one such record prepared and
// committed as a row (one synced transaction each), beside appending the same payload bytes to a
// plain file with one fdatasync each; and groups of rows into a scope that grows or is held at its
// limit, with the read and write system calls each row costs.
#include "capture/sqlite/local_store.hpp"
#include "capture/record/projection.hpp"
#include "capture/record/record.hpp"
#include "capture/record/response_json.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace bj = boost::json;
using namespace qvn;

// Repeats a 65-byte sentence and cuts it to exactly `bytes`, counted in bytes and not characters.
// The quotes and the two-byte é give the JSON code escapes and non-ASCII text to handle. The cut
// ignores character borders: a size that leaves 62 after division by 65 would keep half of é. The
// sizes used here avoid that: 4096 leaves 1, 1024 leaves 49, 64 leaves 64 and 128 leaves 63.
std::string words(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "the quick brown fox jumps over the lazy dog, \"quoted\" and caf\xC3\xA9. ";
    out.resize(bytes);
    return out;
}

// Fills a record with fixed values, so the encoder and its baseline work on identical bytes. The
// store benchmarks build it once and then change ids and captured_at in place; they rely on the
// response holding a JsonResponse whose body is an object.
capture::record::Record chat_record(std::size_t prompt_bytes = 4096, std::size_t answer_bytes = 1024) {
    capture::record::Record record;
    record.request.request_id = "req_01J9ZK3M7Q8R2T5V6W7X8Y9Z0A";
    record.request.scope = {"org_01J9ZK3M7Q", "idn_01J9ZK3M7Q", "app_01J9ZK3M7Q"};
    record.request.model_id = "gpt-4o-mini";
    bj::object request;
    request["model"] = "gpt-4o-mini";
    request["messages"] = bj::array{bj::object{{"role", "system"}, {"content", "You are a helpful assistant."}},
                                    bj::object{{"role", "user"}, {"content", words(prompt_bytes)}}};
    request["stream"] = false;
    request["temperature"] = 0.2;
    record.request.context = std::make_shared<bj::value>(bj::object{{"schema_version", 1}, {"request", request}});
    bj::object answer;
    answer["id"] = "chatcmpl-9xKq2mZ8vT4bR7nL1pW3sY6dF0hJ";
    answer["object"] = "chat.completion";
    answer["created"] = 1733788800;
    answer["model"] = "gpt-4o-mini-2024-07-18";
    answer["choices"] = bj::array{bj::object{{"index", 0},
                                             {"message", bj::object{{"role", "assistant"}, {"content", words(answer_bytes)}}},
                                             {"finish_reason", "stop"}}};
    // The same counts go into the metrics below, and the total must stay their sum: 1100 + 260 =
    // 1360.
    answer["usage"] = bj::object{{"prompt_tokens", 1100}, {"completion_tokens", 260}, {"total_tokens", 1360}};
    record.response = capture::record::Response{capture::record::JsonResponse{200, std::move(answer), std::nullopt}};
    record.deployment_id = "dep-openai-1";
    capture::metrics::Metrics metrics;
    metrics.started_at = 1733788800.125;
    metrics.first_token_at = 1733788800.5;
    metrics.terminal_at = 1733788802.0;
    // Follows from the two times above: 1733788802.0 - 1733788800.125 is 1.875 s, so 1875 ms.
    // Change the three together.
    metrics.duration_ms = 1875.0;
    events::Usage usage;
    usage.input_tokens = 1100;
    usage.output_tokens = 260;
    metrics.usage = usage;
    metrics.usage_complete = true;
    record.metrics = metrics;
    record.captured_at = 1733788800.0;
    return record;
}

std::string encode_record(const capture::record::Record& record) {
    capture::budget::Limited out(16 << 20);
    capture::budget::Writer writer(out);
    (void)capture::record::Record::serialize_update(record, writer, false);
    // The text is copied into a string because `out` ends with this function.
    return std::string(out.view());
}

void BM_CaptureEncodeChatRecord(benchmark::State& state) {
    const auto record = chat_record();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new buffer per iteration starts again at zero bytes; making it is part of the measured
        // time. The limit is 16 MiB, far above the size of this record.
        capture::budget::Limited out(16 << 20);
        capture::budget::Writer writer(out);
        auto written = capture::record::Record::serialize_update(record, writer, false);
        benchmark::DoNotOptimize(written);
        // The record never changes, so the size of the last encoding holds for each iteration and
        // can be multiplied by their number below.
        bytes = out.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CaptureEncodeChatRecord);

// The record is encoded once before the loop, so only the reading is timed. The byte count is the
// same as in the encoding benchmark, which makes the two byte rates directly comparable.
void BM_CaptureEncodeBaselineRead(benchmark::State& state) {
    const std::string text = encode_record(chat_record());
    for (auto _ : state) {
        auto value = json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CaptureEncodeBaselineRead);

// 200 events: a role chunk, 197 content chunks, a finish chunk and [DONE].
std::string chat_stream() {
    // Stops right after "delta":, so each event below supplies its own delta object and then
    // closes the choice, the choices array and the chunk. An event that forgets one of these
    // closers is no longer valid JSON.
    const std::string head =
        R"({"id":"chatcmpl-9xKq2mZ8vT4bR7nL1pW3sY6dF0hJ","object":"chat.completion.chunk","created":1733788800,)"
        R"("model":"gpt-4o-mini-2024-07-18","choices":[{"index":0,"delta":)";
    std::string body = "data: " + head + R"({"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})" + "\n\n";
    for (int i = 0; i < 197; ++i)
        body += "data: " + head + R"({"content":" token)" + std::to_string(i) +
                R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n";
    body += "data: " + head + R"({},"logprobs":null,"finish_reason":"stop"}]})" + "\n\n";
    body += "data: [DONE]\n\n";
    return body;
}

void BM_CaptureProjectChatStream(benchmark::State& state) {
    const std::string body = chat_stream();
    for (auto _ : state) {
        // Splitting the body into data frames is inside the loop, so its cost counts together with
        // the projection.
        auto [frames, sources] = capture::response::data_frames_with_sources(body);
        auto projected = capture::projection::CapturedResponse::sse(capture::record::Protocol::chat_completions, frames, true);
        benchmark::DoNotOptimize(projected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CaptureProjectChatStream);

void BM_CaptureProjectBaselineRead(benchmark::State& state) {
    const std::string body = chat_stream();
    std::vector<std::string_view> data;
    // Cuts the stream into the texts after "data: ", which is 6 bytes long. For "data: [DONE]" the
    // blank line is found 12 bytes on, so 12 - 6 = 6 bytes remain, "[DONE]". Each event ends in a
    // blank line, so the search always finds one. The pieces are views into `body`, which must
    // stay unchanged while they are used.
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = body.find("\n\n", at);
        data.push_back(std::string_view(body).substr(at + 6, end - at - 6));
        at = end + 2;
    }
    // The splitting was done above, so this loop times the JSON reader alone.
    for (auto _ : state) {
        for (auto text : data) {
            auto value = json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CaptureProjectBaselineRead);

// A fresh directory under $TMPDIR (or /tmp), removed at the end.
struct ScratchDirectory {
    ScratchDirectory() {
        // An empty TMPDIR is treated like an unset one.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvn-capture-bench-XXXXXX";
        // mkdtemp replaces the six X characters inside `pattern` itself, so after success
        // `pattern` is the real name. On failure the path stays empty, which the destructor
        // checks.
        path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDirectory() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// This process's read and write system calls so far (/proc/self/io), 0 when unreadable.
std::pair<double, double> io_calls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    double value = 0;
    double reads = 0;
    double writes = 0;
    // Each line is a name and a number, such as "syscr: 120". The name is read up to the blank, so
    // the colon is part of the key. If the file did not open, the loop body never runs.
    while (in >> key >> value) {
        if (key == "syscr:") reads = value;
        if (key == "syscw:") writes = value;
    }
    return {reads, writes};
}

// A fresh traffic database at `path`; the benchmark is skipped when it cannot be opened.
std::optional<capture::local_store::Connection> open_store(benchmark::State& state, const std::string& path) {
    auto connection = capture::local_store::open_database(path);
    if (!connection) {
        // After this the caller must return without using the store; the empty optional tells it
        // so.
        state.SkipWithError(std::string(connection.error()).c_str());
        return std::nullopt;
    }
    // The connection is moved out of the result, so ownership passes to the caller.
    return std::move(*connection);
}

// The bench's scope: a day's retention, no byte limit that matters.
capture::local::Policy bench_policy(std::uint64_t maximum_experiences) {
    capture::local::Policy policy;
    // These are the last two ids of the scope in chat_record, so policy and records name the same
    // scope. Change them in both places.
    policy.scope = {"idn_01J9ZK3M7Q", "app_01J9ZK3M7Q"};
    policy.enabled = true;
    policy.maximum_experiences = maximum_experiences;
    policy.maximum_storage_bytes = 1ULL << 40;
    // 1 MiB per record, the same figure the benchmarks pass to prepare.
    policy.maximum_experience_bytes = 1 << 20;
    policy.retention_seconds = 86'400;
    return policy;
}

// Wall-clock seconds since the Unix epoch with a fraction, the form in which captured_at is kept.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void BM_CaptureSqliteStoreChatRecord(benchmark::State& state) {
    // Declared before the connection and the sink, so it is destroyed after them and the directory
    // goes only once the database is closed.
    ScratchDirectory dir;
    const std::string path = dir.path + "/traffic.db";
    auto connection = open_store(state, path);
    if (!connection) return;
    auto sink = capture::local::SqliteSink::open({bench_policy(1'000'000)}, std::move(*connection));
    if (!sink) {
        state.SkipWithError(std::string(sink.error()).c_str());
        return;
    }
    auto record = chat_record();
    // A reference into the record's own response: writing the id through it changes the record
    // without building the 1 KiB answer again. It holds as long as record.response is not
    // replaced.
    auto& body = std::get<capture::record::JsonResponse>(record.response->kind).body.as_object();
    std::uint64_t rows = 0;
    std::uint64_t payload_bytes = 0;
    for (auto _ : state) {
        // The row number makes both ids new for each row: "req_0" and "chatcmpl-0", then "req_1"
        // and "chatcmpl-1".
        const std::string id = std::to_string(rows);
        record.request.request_id = "req_" + id;
        body["id"] = "chatcmpl-" + id;
        // The fixed time from chat_record lies more than a day back, beyond the policy's
        // retention, so each row gets the current time.
        record.captured_at = now_seconds();
        auto payload = (*sink)->prepare(record, 1 << 20);
        capture::delivery::Payload* list[] = {payload.get()};
        const auto outcome = (*sink)->deliver(list);
        if (!payload || outcome.empty() || !outcome[0]) {
            state.SkipWithError("the row was not stored");
            break;
        }
        payload_bytes += payload->bytes;
        ++rows;
    }
    sink->reset();  // closes the connection: the log is checkpointed into the file
    std::error_code error;
    // With an error_code a failed size query does not throw; the per-row counters are then left
    // out.
    const auto file_bytes = std::filesystem::file_size(path, error);
    if (rows > 0 && !error) {
        state.counters["payload_bytes_per_row"] = static_cast<double>(payload_bytes) / static_cast<double>(rows);
        state.counters["file_bytes_per_row"] = static_cast<double>(file_bytes) / static_cast<double>(rows);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
// Real time is used because waiting for the disk takes hardly any CPU time and would otherwise not
// show.
BENCHMARK(BM_CaptureSqliteStoreChatRecord)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A scope already holding range(0) rows of the size the load scripts' rows have (about 2.3 KB),
// groups of range(1) rows delivered together (one transaction) with no sync, so that what is
// measured is the store's own work per row: range(2) 1 holds the scope at its limit (every row
// deletes the oldest one), 0 lets it grow.
void BM_CaptureSqliteStoreScope(benchmark::State& state) {
    const auto scope_rows = static_cast<std::uint64_t>(state.range(0));
    const auto group = static_cast<std::size_t>(state.range(1));
    const bool held = state.range(2) != 0;
    ScratchDirectory dir;
    const std::string path = dir.path + "/traffic.db";
    auto connection = open_store(state, path);
    if (!connection) return;
    // When held, the limit equals the number of rows put in beforehand: with 1,000 rows and a
    // limit of 1,000, a group of 16 new rows pushes out 16 old ones. The lower bound of 1 keeps
    // the limit from being zero when the scope starts empty.
    const auto policy = bench_policy(held ? std::max<std::uint64_t>(scope_rows, 1) : 1'000'000);
    {
        // The raw handle is used only in this block, because the connection is moved into the sink
        // afterwards.
        sqlite3* db = connection->get();
        // SQLite does not allow the synchronous setting to change inside a transaction, so it
        // comes before BEGIN. It belongs to the connection, which the sink takes over. One
        // transaction for the whole fill avoids a commit per row.
        sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        // Random blobs give each row its own ids. Parameter 5 is bound once and used twice, for
        // the payload and for its length; length() counts characters, which equals bytes only
        // because the filler is plain ASCII.
        sqlite3_prepare_v2(db,
                           "INSERT INTO gateway_captures (experience_id,user_id,application_id,response_id,"
                           "captured_at,expires_at,payload_bytes,payload) VALUES "
                           "('experience-'||lower(hex(randomblob(32))),?1,?2,'chatcmpl-'||lower(hex(randomblob(12))),"
                           "?3,?4,length(?5),?5)",
                           -1, &insert, nullptr);
        const auto now = static_cast<sqlite3_int64>(now_seconds());
        // 11 + 2300 + 2 = 2313 bytes of valid JSON.
        const std::string filler = "{\"filler\":\"" + std::string(2300, 'x') + "\"}";
        for (std::uint64_t i = 0; i < scope_rows; ++i) {
            // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so `policy` and
            // `filler` must outlive the statement.
            sqlite3_bind_text(insert, 1, policy.scope.user_id.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, policy.scope.application_id.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 3, now);
            sqlite3_bind_int64(insert, 4, now + 86'400);
            sqlite3_bind_text(insert, 5, filler.data(), static_cast<int>(filler.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            // A statement that has run must be reset before it can be bound and run again.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        // The checkpoint cannot run inside the transaction, so COMMIT comes first. It moves the
        // filled rows from the log into the database file and empties the log, so that this work
        // does not fall into the measured loop.
        sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    // Takes the same policy that supplied the ids of the filled rows, so those rows belong to the
    // scope the sink limits.
    auto sink = capture::local::SqliteSink::open({policy}, std::move(*connection), {.group_rows = true});
    if (!sink) {
        state.SkipWithError(std::string(sink.error()).c_str());
        return;
    }
    auto record = chat_record(64, 128);
    auto& body = std::get<capture::record::JsonResponse>(record.response->kind).body.as_object();
    std::uint64_t rows = 0;
    // `payloads` owns the prepared rows and `list` only points at them. The pointers are good
    // until the next iteration replaces the payloads, which happens after deliver has returned.
    std::vector<std::unique_ptr<capture::delivery::Payload>> payloads(group);
    std::vector<capture::delivery::Payload*> list(group);
    // Taken after the fill and the opening of the sink, so their calls are not charged to the
    // rows. The numbers cover the whole process, not just this thread.
    const auto io_before = io_calls();
    for (auto _ : state) {
        for (std::size_t i = 0; i < group; ++i) {
            // `rows` grows by a whole group after each delivery, so ids go on without overlap: 0
            // to 15, then 16 to 31.
            const std::string id = std::to_string(rows + i);
            record.request.request_id = "req_" + id;
            body["id"] = "chatcmpl-" + id;
            record.captured_at = now_seconds();
            payloads[i] = (*sink)->prepare(record, 1 << 20);
            list[i] = payloads[i].get();
        }
        const auto outcome = (*sink)->deliver(list);
        // Success needs one result per payload and no false among them.
        if (outcome.size() != group || std::find(outcome.begin(), outcome.end(), false) != outcome.end()) {
            state.SkipWithError("a row was not stored");
            break;
        }
        rows += group;
    }
    const auto io_after = io_calls();
    if (rows > 0) {
        state.counters["reads_per_row"] = (io_after.first - io_before.first) / static_cast<double>(rows);
        state.counters["writes_per_row"] = (io_after.second - io_before.second) / static_cast<double>(rows);
    }
    // Items are rows, while the reported time per iteration is for a whole group of 16.
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
// The lists are combined in the order of range(0), range(1) and range(2): 2 x 1 x 2 gives four
// runs.
BENCHMARK(BM_CaptureSqliteStoreScope)
    ->ArgNames({"rows", "group", "held"})
    ->ArgsProduct({{1'000, 100'000}, {16}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The baseline: the same payload text appended to a plain file, made durable one record at a time.
void BM_CaptureSqliteBaselineSyncedAppend(benchmark::State& state) {
    ScratchDirectory dir;
    const std::string path = dir.path + "/append.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot create the file");
        return;
    }
    // Encoded once before the loop, so an iteration times only the write and the sync.
    const std::string text = encode_record(chat_record());
    std::uint64_t rows = 0;
    for (auto _ : state) {
        // A short write counts as a failure too, and the sync is skipped when the write did not
        // succeed.
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fdatasync(fd) != 0) {
            state.SkipWithError("the append failed");
            break;
        }
        ++rows;
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_CaptureSqliteBaselineSyncedAppend)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
