// Spill files for large responses and record parts: the configuration that enables them, the
// store that writes them on its own threads under one byte budget, and the file and pending-part
// handles that records carry. A file is deleted when its last handle goes.
#pragma once
#include "json/writer.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace qvn::capture::spill {

struct Configuration {
    std::string directory;
    std::uint64_t maximum_bytes = 0;
    std::uint64_t maximum_queued_bytes = 0;
    std::uint64_t maximum_inflight_bytes = 0;
    std::uint64_t part_threshold_bytes = 0;
};

inline constexpr std::string_view kFilePrefix = "qvn-capture-";
inline constexpr std::string_view kCannotCreateDirectory = "cannot create capture spill directory";
inline constexpr std::string_view kCannotStartSpillWriter = "cannot start capture spill writer";
inline constexpr std::string_view kCannotStartPartWriter = "cannot start capture part writer";
inline constexpr std::string_view kBudgetExhausted = "capture spill budget exhausted";
inline constexpr std::size_t kWriters = 4;
inline constexpr std::size_t kQueueCapacity = 65'536;
inline constexpr std::size_t kWriteBufferBytes = 1'048'576;

// The error of a charge past the spill budget ("capture spill budget exhausted").
std::error_code budget_exhausted();

// What files and streams keep alive of their store: the directory and the byte counters.
struct Shared {
    std::filesystem::path directory;
    std::uint64_t maximum_bytes = 0;
    std::uint64_t maximum_queued_bytes = 0;
    std::atomic<std::uint64_t> used_bytes{0};      // charged to files that exist
    std::atomic<std::uint64_t> queued_bytes{0};    // write messages not yet taken by a writer
    std::atomic<std::uint64_t> inflight_bytes{0};  // charges of background jobs queued or running
    // Held while a directory that disappeared is made again, so that it is made (and told) once.
    std::mutex directory_mutex;
};

inline constexpr std::string_view kDirectoryRemadeEvent = "capture_spill_directory_remade";

// Makes the spill directory again (owner-only, with its missing parents) when it is gone, with one
// diagnostic line; true when it exists afterwards, made here or by another thread.
bool remake_directory(Shared& shared);

enum class FileState : unsigned char { writing, written, lost };

// One spill file; a `std::shared_ptr<SpillFile>` is a handle, and the last one gone deletes the
// file (only when this process created it: a name found taken is never removed) and returns its
// charge to the budget.
class SpillFile {
public:
    SpillFile(std::shared_ptr<Shared> shared, std::uint64_t number);
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t number() const { return number_; }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

    // Creates the file, write-only, owner-only, failing when the name exists: the descriptor. A
    // spill directory that disappeared is made again first.
    std::expected<int, std::error_code> create();

    // The charged bytes once the file is written; nothing when it is lost or still writing after
    // `seconds` (0 only looks).
    std::optional<std::uint64_t> wait(double seconds) const;
    // Marks a file that is still writing as lost; a finished file keeps its state.
    void lose();
    // Records the outcome of the writing when the file is still writing, and wakes waiters.
    void finish(bool written);
    FileState state() const;
    std::uint64_t charged_bytes() const;

    // Set by the spill writer when bytes of a streamed body did not reach the file.
    std::atomic<bool> truncation_mark{false};

private:
    friend std::expected<void, std::error_code> reserve(SpillFile& file, std::uint64_t bytes);

    std::shared_ptr<Shared> shared_;
    std::filesystem::path path_;
    std::uint64_t number_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable waiters_;
    FileState state_ = FileState::writing;
    std::uint64_t charged_ = 0;
    std::atomic<bool> created_{false};
};

// Charges `bytes` to the budget for the file; a charge that takes the used bytes past the budget
// is taken back and fails with `budget_exhausted()` (reaching the budget exactly is allowed).
std::expected<void, std::error_code> reserve(SpillFile& file, std::uint64_t bytes);

// A new handle of the next process-wide number ("qvn-capture-<pid>-<n>"); nothing on disk yet.
std::shared_ptr<SpillFile> new_file(const std::shared_ptr<Shared>& shared);

// A buffered writer over one open spill file; every write is charged to the budget before it is
// buffered. Owns the descriptor.
class BudgetWriter {
public:
    BudgetWriter(std::shared_ptr<SpillFile> file, int descriptor);
    BudgetWriter(const BudgetWriter&) = delete;
    BudgetWriter& operator=(const BudgetWriter&) = delete;
    ~BudgetWriter();

    std::expected<void, std::error_code> write_all(std::string_view bytes);
    std::expected<void, std::error_code> write_all(std::span<const std::string_view> pieces);
    std::expected<void, std::error_code> flush();
    // Flushes and closes the descriptor.
    std::expected<void, std::error_code> close();

    const std::shared_ptr<SpillFile>& file() const { return file_; }

private:
    std::expected<void, std::error_code> write_out(std::string_view bytes);

    std::shared_ptr<SpillFile> file_;
    int descriptor_ = -1;
    std::string buffer_;
};

// JSON text written in pieces through a budget writer (a message list, a part's value).
class WriterSink final : public encode::Sink {
public:
    explicit WriterSink(BudgetWriter& writer) : writer_(writer) {}
    bool write(std::string_view bytes) override { return writer_.write_all(bytes).has_value(); }

private:
    BudgetWriter& writer_;
};

// A slot a background job fills: unresolved, resolved without a file, or resolved with a file
// that is written. The record holds the part; the job holds only the slot inside it, so the part
// goes (and with it the charge of a value it kept) when the record's last handle goes, however
// long the job's thread takes to let go of its end.
class PendingPart {
public:
    struct Unresolved {};
    struct NoFile {};
    using Value = std::variant<Unresolved, NoFile, std::shared_ptr<SpillFile>>;
    struct Slot;  // the state the part and its job share

    PendingPart();  // with a slot of its own
    explicit PendingPart(std::shared_ptr<Slot> slot);
    PendingPart(const PendingPart&) = delete;
    PendingPart& operator=(const PendingPart&) = delete;
    // Returns the in-flight charge of a value it kept; a job that keeps one after the part went
    // gives that charge back at once.
    ~PendingPart();

    void resolve(std::shared_ptr<SpillFile> file);  // null: resolved without a file
    // The value once resolved, waiting at most `seconds` (0 only looks).
    Value wait(double seconds) const;
    // The value the job could not write, kept in memory, or null.
    std::shared_ptr<const boost::json::value> kept() const;

private:
    std::shared_ptr<Slot> slot_;
};

// One message to a spill writer; every kind carries its file.
struct Message {
    enum class Kind : unsigned char { open, write, finish };
    Kind kind = Kind::open;
    std::shared_ptr<SpillFile> file;
    std::shared_ptr<const std::string> chunk;  // write
    bool truncated = false;                    // finish
};

class SpillStore;
class MessageQueue;

// The tap's handle on a file that a spill writer is writing. Never blocks: a chunk that cannot
// be queued truncates the stream. Dropping a stream that was never finished loses its file.
class SpillStream {
public:
    // A stream on a new file, or nothing when its writer's queue does not take the open message.
    static std::optional<SpillStream> start(const SpillStore& store);
    SpillStream(SpillStream&& other) noexcept;
    SpillStream& operator=(SpillStream&& other) noexcept;
    SpillStream(const SpillStream&) = delete;
    SpillStream& operator=(const SpillStream&) = delete;
    ~SpillStream();

    void write(std::shared_ptr<const std::string> chunk);
    // Hands the file to its writer to finish; the file (null when already finished).
    std::shared_ptr<SpillFile> finish();

    bool truncated() const { return truncated_; }
    const std::shared_ptr<SpillFile>& file() const { return file_; }

private:
    SpillStream(std::shared_ptr<MessageQueue> queue, std::shared_ptr<Shared> shared, std::shared_ptr<SpillFile> file);
    void release();

    std::shared_ptr<MessageQueue> queue_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<SpillFile> file_;
    bool truncated_ = false;
};

// Writes what it is given into a budgeted writer; false when the value could not be written.
using Producer = std::function<bool(BudgetWriter& writer)>;

class JobQueue;

// The directory, its budget and the writer threads. Held by the collector, the batch sink and
// every queued job; the threads end once the store and every stream are gone and the queues are
// drained.
class SpillStore : public std::enable_shared_from_this<SpillStore> {
public:
    // Creates the directory (owner-only), removes stale files of processes that are gone and
    // starts four spill writers and four part writers; or the constructor's message.
    static std::expected<std::shared_ptr<SpillStore>, std::string_view> start(const Configuration& configuration);
    ~SpillStore();

    const std::shared_ptr<Shared>& shared() const { return shared_; }
    std::uint64_t part_threshold_bytes() const { return part_threshold_bytes_; }
    std::uint64_t maximum_inflight_bytes() const { return maximum_inflight_bytes_; }

    // Queues a job that writes the producer's output into a new file; nothing when the in-flight
    // bound or the queue refuses. `source`, the value the producer writes from, stays with the
    // part when the file cannot be written (the directory not writable, the disk or the budget
    // full), so that the record still has it.
    std::optional<std::shared_ptr<PendingPart>> write_in_background(
        std::uint64_t charge, Producer producer, std::shared_ptr<const boost::json::value> source = nullptr);

private:
    friend class SpillStream;
    SpillStore() = default;

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<MessageQueue> writers_[kWriters];
    std::shared_ptr<JobQueue> jobs_;
    std::uint64_t part_threshold_bytes_ = 0;
    std::uint64_t maximum_inflight_bytes_ = 0;
};

// Removes the entries of `directory` named by the prefix whose process is gone (a name that
// carries no process id counts as gone); entries that cannot be removed stay. For tests: the
// liveness test can be replaced.
void remove_stale(const std::filesystem::path& directory, const std::function<bool(long pid)>& alive);
bool process_alive(long pid);

}  // namespace qvn::capture::spill
