// The spill store: files written by four spill writers (streamed response bodies) and four part
// writers (background jobs), all under one byte budget of the store.
#include "capture/spill/spill.hpp"

#include "base/saturating.hpp"
#include "base/thread_name.hpp"
#include "base/utf8.hpp"
#include "json/diag.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <deque>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvn::capture::spill {

namespace {

// A category of its own lets the writers tell a full budget from a system error by comparing
// codes. It has one meaning, so the value is ignored.
class SpillCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "capture spill"; }
    std::string message(int) const override { return std::string(kBudgetExhausted); }
};

// Error categories compare by address, so the whole process has to use this one instance.
const SpillCategory& spill_category() {
    static const SpillCategory category;
    return category;
}

// Call it directly after the failing system call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// One number sequence for every store of the process, so two stores sharing a directory never
// pick the same name.
std::atomic<std::uint64_t> next_number{0};

// Takes back a charge that was added; never below zero.
void give_back(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) {
    std::uint64_t current = counter.load();
    // A failed exchange reloads current, and the subtraction is done again from the fresh value.
    while (!counter.compare_exchange_weak(current, saturating::sub(current, bytes))) {
    }
}

// Adds `bytes` unless that takes the counter past `bound`; false (and no change) then.
bool charge(std::atomic<std::uint64_t>& counter, std::uint64_t bytes, std::uint64_t bound) {
    std::uint64_t current = counter.load();
    do {
        // The saturating sum cannot wrap round to a small number and slip under the bound.
        // Reaching the bound is allowed: 90 plus 10 against 100 passes, 90 plus 11 does not.
        if (saturating::add(current, bytes) > bound) return false;
    } while (!counter.compare_exchange_weak(current, saturating::add(current, bytes)));
    return true;
}

// Creates each missing directory of the path, owner-only: captured prompts and answers must not
// be readable by other local users.
bool make_private_directories(const std::filesystem::path& directory) {
    if (directory.empty()) return false;
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        // The root is not created, and a trailing slash yields an empty last component.
        if (component == partial.root_path() || component.empty()) continue;
        // Creating first and examining EEXIST afterwards means a directory made by another process
        // in the meantime counts as success. Directories that exist already keep their mode.
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return false;
        struct stat info {};
        if (::stat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return true;
}

// A bounded queue that ends by counting its senders. Sending never waits for room: a full queue
// refuses. Receivers see closed once no sender is left and the items are used up.
template <class T>
class Queue {
public:
    explicit Queue(std::size_t capacity) : capacity_(capacity) {}

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void remove_sender() {
        std::lock_guard lock(mutex_);
        // The last sender wakes every receiver, as several threads may wait on one queue and each
        // has to see the end.
        if (senders_ > 0 && --senders_ == 0) signal_.notify_all();
    }
    void close_receiver() {
        // The items are destroyed after the lock is released. Dropping a Job can release the last
        // handle of its store, whose destructor calls remove_sender on this same queue and would
        // block on the held mutex.
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_alive_ = false;
            dropped.swap(items_);
        }
    }

    // False when full or closed; the value is then left with the caller.
    bool try_send(T& value) {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        signal_.notify_one();
        return true;
    }

    enum class Received : unsigned char { value, timeout, closed };
    // Waits until the deadline (none: without one) for the next value.
    Received receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Items are looked at before the sender count, so what was sent before the last sender
            // left is still delivered.
            if (!items_.empty()) {
                out = std::move(items_.front());
                items_.pop_front();
                return Received::value;
            }
            if (senders_ == 0) return Received::closed;
            if (!deadline) {
                signal_.wait(lock);
            } else if (signal_.wait_until(lock, *deadline) == std::cv_status::timeout && items_.empty()) {
                // The sender count is read again, because the last one may have left during the
                // wait. An item that came in just at the deadline is taken by the next turn of the
                // loop.
                return senders_ == 0 ? Received::closed : Received::timeout;
            }
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    std::deque<T> items_;
    std::size_t capacity_;
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
};

struct Job {
    // Keeps the store and its counters alive until the job has run.
    std::shared_ptr<SpillStore> store;
    Producer producer;
    std::shared_ptr<PendingPart::Slot> slot;  // not the part: the job does not keep it alive
    // In-flight bytes to give back after the job, or to pass to the slot together with the source.
    std::uint64_t charge = 0;
    // The value to keep in memory if the file cannot be written; null when there is no such
    // fallback.
    std::shared_ptr<const boost::json::value> source;
};

}  // namespace

class MessageQueue : public Queue<Message> {
public:
    using Queue<Message>::Queue;
};

class JobQueue : public Queue<Job> {
public:
    using Queue<Job>::Queue;
};

// The value must not be zero, since an error_code of zero tests as no error.
std::error_code budget_exhausted() { return {1, spill_category()}; }

// ---- files ----

SpillFile::SpillFile(std::shared_ptr<Shared> shared, std::uint64_t number)
    : shared_(std::move(shared)), number_(number) {
    // Process 1234 and number 7 give the prefix followed by "1234-7"; remove_stale reads the
    // process id back from that form. Nothing is created on disk yet.
    path_ = shared_->directory /
            (std::string(kFilePrefix) + std::to_string(::getpid()) + "-" + std::to_string(number));
}

SpillFile::~SpillFile() {
    std::uint64_t charged = 0;
    {
        std::lock_guard lock(mutex_);
        charged = charged_;
    }
    // A name this handle found taken belongs to someone else and stays.
    if (created_.load()) ::unlink(path_.c_str());
    // The budget is given back after the unlink, so the room is not offered again while the name
    // is still there.
    give_back(shared_->used_bytes, charged);
}

// Called when creating a file failed with ENOENT. The mutex lets one thread remake the directory;
// others that waited find it through stat and return true without writing the event again.
bool remake_directory(Shared& shared) {
    std::lock_guard lock(shared.directory_mutex);
    struct stat info {};
    if (::stat(shared.directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (errno != ENOENT || !make_private_directories(shared.directory)) return false;
    auto line = diag::event(kDirectoryRemadeEvent);
    line["directory"] = utf8::lossy(shared.directory.native());
    diag::write(line);
    return true;
}

std::expected<int, std::error_code> SpillFile::create() {
    // O_EXCL refuses a name that exists in any form, a symbolic link included. So created_ is set
    // just for a file this handle made, which the destructor relies on before it unlinks.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int descriptor = ::open(path_.c_str(), kFlags, 0600);
    // The directory was removed while the store ran: made again, as at the start.
    if (descriptor < 0 && errno == ENOENT && remake_directory(*shared_)) descriptor = ::open(path_.c_str(), kFlags, 0600);
    if (descriptor < 0) return std::unexpected(last_error());
    created_.store(true);
    return descriptor;
}

// Gives the charged bytes of a written file, and nothing when the file is lost or still being
// written at the deadline. With zero or negative seconds it reads the state without waiting.
std::optional<std::uint64_t> SpillFile::wait(double seconds) const {
    std::unique_lock lock(mutex_);
    if (state_ == FileState::writing && seconds > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                   std::chrono::duration<double>(seconds));
        waiters_.wait_until(lock, until, [this] { return state_ != FileState::writing; });
    }
    if (state_ == FileState::written) return charged_;
    return std::nullopt;
}

void SpillFile::lose() { finish(false); }

void SpillFile::finish(bool written) {
    {
        std::lock_guard lock(mutex_);
        // The first outcome sticks. A stream dropped early marks its file lost, and a later
        // finish(true) from the writer cannot revive it.
        if (state_ == FileState::writing) state_ = written ? FileState::written : FileState::lost;
    }
    waiters_.notify_all();
}

FileState SpillFile::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t SpillFile::charged_bytes() const {
    std::lock_guard lock(mutex_);
    return charged_;
}

// Charges the store first and then notes the bytes on the file, whose destructor gives that amount
// back. A refusal changes neither. Bytes whose write fails later stay charged until the file goes.
std::expected<void, std::error_code> reserve(SpillFile& file, std::uint64_t bytes) {
    if (!charge(file.shared_->used_bytes, bytes, file.shared_->maximum_bytes)) {
        return std::unexpected(budget_exhausted());
    }
    std::lock_guard lock(file.mutex_);
    file.charged_ = saturating::add(file.charged_, bytes);
    return {};
}

std::shared_ptr<SpillFile> new_file(const std::shared_ptr<Shared>& shared) {
    return std::make_shared<SpillFile>(shared, next_number.fetch_add(1));
}

// ---- the budgeted writer ----

BudgetWriter::BudgetWriter(std::shared_ptr<SpillFile> file, int descriptor)
    : file_(std::move(file)), descriptor_(descriptor) {}

// A fallback for a writer that was not closed. Errors are lost here, so a caller that needs the
// outcome has to call close() first.
BudgetWriter::~BudgetWriter() {
    if (descriptor_ < 0) return;
    (void)flush();
    ::close(descriptor_);
}

std::expected<void, std::error_code> BudgetWriter::write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        // write() may take fewer bytes than offered, so the loop continues with the rest; an
        // interrupted call is repeated.
        const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::error_code> BudgetWriter::write_all(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (descriptor_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // The budget comes before the buffer, so a refused piece is neither buffered nor written.
    if (auto charged = reserve(*file_, bytes.size()); !charged) return charged;
    if (buffer_.capacity() < kWriteBufferBytes) buffer_.reserve(kWriteBufferBytes);
    if (buffer_.size() + bytes.size() > kWriteBufferBytes) {
        if (auto flushed = flush(); !flushed) return flushed;
    }
    // A piece this large skips the buffer without overtaking earlier bytes: with even one byte
    // buffered, the sum passed the bound above and forced the flush.
    if (bytes.size() >= kWriteBufferBytes) return write_out(bytes);
    buffer_.append(bytes);
    return {};
}

// Stops at the first failure; the pieces before it stay accepted and charged.
std::expected<void, std::error_code> BudgetWriter::write_all(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) {
        if (auto written = write_all(piece); !written) return written;
    }
    return {};
}

std::expected<void, std::error_code> BudgetWriter::flush() {
    if (buffer_.empty()) return {};
    auto written = write_out(buffer_);
    // Cleared after a failure too, or a later flush would repeat bytes that a partial write
    // already put in the file.
    buffer_.clear();
    return written;
}

// The descriptor is closed even when the flush fails, and the flush error is then the one
// reported. A second call gives bad_file_descriptor.
std::expected<void, std::error_code> BudgetWriter::close() {
    if (descriptor_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    auto flushed = flush();
    const int closed = ::close(descriptor_);
    // Keeps the destructor from closing the number again after the system may have given it to
    // another file.
    descriptor_ = -1;
    if (!flushed) return flushed;
    if (closed != 0) return std::unexpected(last_error());
    return {};
}

// ---- pending parts ----

struct PendingPart::Slot {
    // Resolves with the file (null: without one). A part that is gone takes nothing.
    void resolve(std::shared_ptr<SpillFile> file) {
        {
            std::lock_guard lock(mutex);
            if (abandoned) return;  // nobody holds the part: the file goes with this handle
            // A null file becomes NoFile, which waiters can tell apart from a job that is still
            // running.
            if (file) {
                value = std::move(file);
            } else {
                value = NoFile{};
            }
        }
        waiters.notify_all();
    }

    // Resolves without a file, keeping in memory the value the job could not write; its in-flight
    // charge stays on the store until the part goes, or goes now when the part is gone already.
    void keep(std::shared_ptr<const boost::json::value> source, const std::shared_ptr<Shared>& shared,
              std::uint64_t charge) {
        bool taken = false;
        {
            std::lock_guard lock(mutex);
            if (!abandoned) {
                kept = std::move(source);
                kept_shared = shared;
                kept_charge = charge;
                value = NoFile{};
                taken = true;
            }
        }
        if (!taken) {
            give_back(shared->inflight_bytes, charge);
            return;
        }
        waiters.notify_all();
    }

    // Guards the fields below, which the part and the job's thread share.
    mutable std::mutex mutex;
    mutable std::condition_variable waiters;
    Value value = Unresolved{};
    std::shared_ptr<const boost::json::value> kept;
    std::shared_ptr<Shared> kept_shared;  // set with `kept`: whose in-flight bytes hold its charge
    std::uint64_t kept_charge = 0;
    bool abandoned = false;  // the part is gone
};

PendingPart::PendingPart() : slot_(std::make_shared<Slot>()) {}

PendingPart::PendingPart(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

void PendingPart::resolve(std::shared_ptr<SpillFile> file) { slot_->resolve(std::move(file)); }

// Marking the slot abandoned under the lock makes a job that ends later drop its file or settle
// its own charge. What was kept is moved out, so it is destroyed after the lock is released.
PendingPart::~PendingPart() {
    std::shared_ptr<const boost::json::value> kept;
    std::shared_ptr<Shared> shared;
    std::uint64_t charge = 0;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->abandoned = true;
        kept = std::move(slot_->kept);
        shared = std::move(slot_->kept_shared);
        charge = slot_->kept_charge;
    }
    kept.reset();  // the value goes before its charge does
    if (shared) give_back(shared->inflight_bytes, charge);
}

std::shared_ptr<const boost::json::value> PendingPart::kept() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->kept;
}

// An Unresolved result means the time ran out; waiting again is allowed.
PendingPart::Value PendingPart::wait(double seconds) const {
    std::unique_lock lock(slot_->mutex);
    const auto resolved = [this] { return !std::holds_alternative<Unresolved>(slot_->value); };
    if (!resolved() && seconds > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                   std::chrono::duration<double>(seconds));
        slot_->waiters.wait_until(lock, until, resolved);
    }
    return slot_->value;
}

// ---- the writer threads ----

namespace {

// One spill writer: the files of its queue, each with its buffered writer, in message order.
void run_spill_writer(const std::shared_ptr<MessageQueue>& queue) {
    // Holds a writer from a successful open until the file is finished, lost or swept. The path
    // serves as the key because file numbers do not repeat within the process.
    std::unordered_map<std::string, std::unique_ptr<BudgetWriter>> open;
    for (;;) {
        Message message;
        // The one-second deadline gives an idle writer the chance to sweep.
        const auto received = queue->receive(message, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        if (received == MessageQueue::Received::closed) break;
        if (received == MessageQueue::Received::timeout) {
            // A stream dropped without finish() marks its file lost but sends no message. The
            // sweep finds such files and closes their descriptors.
            std::erase_if(open, [](const auto& entry) {
                return entry.second->file()->state() != FileState::writing;
            });
            continue;
        }
        SpillFile& file = *message.file;
        const std::string key = file.path().native();
        switch (message.kind) {
        case Message::Kind::open: {
            // The stream may have been dropped before this message was read; then no file is
            // created.
            if (file.state() != FileState::writing) break;
            auto descriptor = file.create();
            if (!descriptor) {
                file.lose();
                break;
            }
            open.insert_or_assign(key, std::make_unique<BudgetWriter>(message.file, *descriptor));
            break;
        }
        case Message::Kind::write: {
            const std::uint64_t bytes = message.chunk ? message.chunk->size() : 0;
            // Ends the charge made by SpillStream::write. It stands before the exits below, so a
            // received chunk is given back once whatever becomes of its file.
            give_back(file.shared()->queued_bytes, bytes);
            auto entry = open.find(key);
            if (file.state() != FileState::writing) {
                if (entry != open.end()) open.erase(entry);
                break;
            }
            // After the budget refused one chunk, later ones are skipped, which keeps the file a
            // prefix of the body. The writer stays open for the finish message.
            if (file.truncation_mark.load()) break;
            if (entry == open.end()) {
                file.lose();
                break;
            }
            auto written = entry->second->write_all(message.chunk ? std::string_view(*message.chunk) : std::string_view());
            if (!written) {
                // A full budget keeps what is written so far and marks it truncated; any other
                // error loses the file.
                if (written.error() == budget_exhausted()) {
                    file.truncation_mark.store(true);
                } else {
                    open.erase(entry);
                    file.lose();
                }
            }
            break;
        }
        case Message::Kind::finish: {
            // The mark is set before finish() publishes the state, so a thread woken from wait()
            // already sees it.
            if (message.truncated) file.truncation_mark.store(true);
            bool written = false;
            if (auto entry = open.find(key); entry != open.end()) {
                auto writer = std::move(entry->second);
                open.erase(entry);
                // Closing writes out the buffered rest, so a failure there still makes the file
                // lost. Without an open writer it is lost as well.
                written = writer->close().has_value();
            }
            file.finish(written);
            break;
        }
        }
    }
}

// Writes one background part to a new file and resolves the slot with that file, or after a
// failure with the source value or with nothing. The in-flight charge is settled once on each
// path: it moves to the slot with a kept source and is given back otherwise.
void run_job(Job& job) {
    std::shared_ptr<SpillFile> result;
    auto file = new_file(job.store->shared());
    if (auto descriptor = file->create()) {
        bool ok = false;
        {
            // The inner scope ends the writer, and its hold on the file, before the outcome is
            // published.
            BudgetWriter writer(file, *descriptor);
            // A throwing producer counts as a failed write; an exception leaving the thread's
            // function would end the process.
            try {
                ok = job.producer(writer);
            } catch (...) {
                ok = false;
            }
            // close() stands on the left so that it runs even when the producer failed.
            ok = writer.close().has_value() && ok;
        }
        file->finish(ok);
        if (ok) result = std::move(file);
    }
    // Drops the last handle of a failed file, which removes it and frees its budget before the
    // slot resolves. After success the pointer is already empty.
    file.reset();
    if (!result && job.source) {
        job.slot->keep(std::move(job.source), job.store->shared(), job.charge);
        return;
    }
    give_back(job.store->shared()->inflight_bytes, job.charge);
    job.slot->resolve(std::move(result));
}

void run_part_writer(const std::shared_ptr<JobQueue>& queue) {
    for (;;) {
        Job job;
        // The part writers share this queue and wait without a deadline, as they hold no open
        // files between jobs.
        if (queue->receive(job, std::nullopt) != JobQueue::Received::value) break;
        run_job(job);
    }
}

// The threads are detached and never joined; each ends when its queue reports closed. False means
// the thread could not be started.
bool start_thread(std::string name, std::function<void()> body) {
    try {
        std::thread([name = std::move(name), body = std::move(body)] {
            thread_name::set(name);
            body();
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- the store ----

bool process_alive(long pid) {
    // Zero and negative ids address process groups in kill(), and an id above INT_MAX would change
    // in the cast.
    if (pid <= 0 || pid > INT_MAX) return false;
    // Signal 0 only tests for existence; EPERM means the process exists but may not be signalled.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Unlinks files with the store's prefix unless their name gives the id of a live process. A
// directory that cannot be listed is left alone.
void remove_stale(const std::filesystem::path& directory, const std::function<bool(long pid)>& alive) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().native();
        if (!utf8::valid(name) || !name.starts_with(kFilePrefix)) continue;
        // "qvn-capture-<pid>-<n>": a file of a live process (this one included) may be another
        // store's file in use.
        std::string_view rest = std::string_view(name).substr(kFilePrefix.size());
        long pid = 0;
        auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // After the prefix, "1234-7" names process 1234, while "1234" or "x-7" names none, and
        // such a file is removed.
        const bool names_pid = parsed == std::errc() && end != rest.data() && end < rest.data() + rest.size() && *end == '-';
        if (names_pid && alive(pid)) continue;
        ::unlink(entry.path().c_str());
    }
}

// Makes the directory, removes stale files, then starts the threads. If a thread fails to start,
// the local store is destroyed; its destructor withdraws the senders, and the threads already
// running end by themselves.
std::expected<std::shared_ptr<SpillStore>, std::string_view> SpillStore::start(const Configuration& configuration) {
    const std::filesystem::path directory(configuration.directory);
    if (!make_private_directories(directory)) return std::unexpected(kCannotCreateDirectory);
    remove_stale(directory, process_alive);

    std::shared_ptr<SpillStore> store(new SpillStore());
    store->shared_ = std::make_shared<Shared>();
    store->shared_->directory = directory;
    store->shared_->maximum_bytes = configuration.maximum_bytes;
    store->shared_->maximum_queued_bytes = configuration.maximum_queued_bytes;
    store->part_threshold_bytes_ = configuration.part_threshold_bytes;
    store->maximum_inflight_bytes_ = configuration.maximum_inflight_bytes;

    for (std::size_t i = 0; i < kWriters; ++i) {
        auto queue = std::make_shared<MessageQueue>(kQueueCapacity);
        // The store must count as a sender before the thread starts; with no sender, receive()
        // would report closed at once and the writer would end.
        queue->add_sender();
        store->writers_[i] = queue;
        const bool started = start_thread("qvn-capture-spill-" + std::to_string(i), [queue] {
            run_spill_writer(queue);
            queue->close_receiver();
        });
        if (!started) {
            queue->close_receiver();
            return std::unexpected(kCannotStartSpillWriter);
        }
    }
    store->jobs_ = std::make_shared<JobQueue>(kQueueCapacity);
    store->jobs_->add_sender();
    for (std::size_t i = 0; i < kWriters; ++i) {
        const bool started =
            start_thread("qvn-capture-part-" + std::to_string(i), [queue = store->jobs_] { run_part_writer(queue); });
        if (!started) {
            // The shared job queue is closed here when no part writer runs at all. With an earlier
            // one running, the queue ends as the store withdraws its sender.
            if (i == 0) store->jobs_->close_receiver();
            return std::unexpected(kCannotStartPartWriter);
        }
    }
    return store;
}

// Does not wait for the threads. They work off what is queued, and an open SpillStream keeps its
// writer running through its own sender count.
SpillStore::~SpillStore() {
    for (auto& writer : writers_) {
        if (writer) writer->remove_sender();
    }
    if (jobs_) jobs_->remove_sender();
}

// Returns nothing when the in-flight bound or the job queue is full, and then leaves no charge
// behind. Otherwise the charge lasts until the job is done, or as long as the part when the source
// is kept.
std::optional<std::shared_ptr<PendingPart>> SpillStore::write_in_background(
    std::uint64_t charge_bytes, Producer producer, std::shared_ptr<const boost::json::value> source) {
    if (!charge(shared_->inflight_bytes, charge_bytes, maximum_inflight_bytes_)) return std::nullopt;
    auto slot = std::make_shared<PendingPart::Slot>();
    auto part = std::make_shared<PendingPart>(slot);
    Job job{shared_from_this(), std::move(producer), std::move(slot), charge_bytes, std::move(source)};
    if (!jobs_->try_send(job)) {
        // The refused job will never run, so its charge is returned here.
        give_back(shared_->inflight_bytes, charge_bytes);
        return std::nullopt;
    }
    return part;
}

// ---- streams ----

SpillStream::SpillStream(std::shared_ptr<MessageQueue> queue, std::shared_ptr<Shared> shared,
                         std::shared_ptr<SpillFile> file)
    : queue_(std::move(queue)), shared_(std::move(shared)), file_(std::move(file)) {
    // Counted per stream, so the writer thread outlives the store while a stream is open.
    queue_->add_sender();
}

// The sender count moves along with the queue pointer, so none is added. The source is left with
// null pointers, and its release() then does nothing.
SpillStream::SpillStream(SpillStream&& other) noexcept
    : queue_(std::move(other.queue_)),
      shared_(std::move(other.shared_)),
      file_(std::move(other.file_)),
      truncated_(other.truncated_) {}

SpillStream& SpillStream::operator=(SpillStream&& other) noexcept {
    if (this != &other) {
        // Gives up this stream's own file and sender count before their pointers are overwritten.
        release();
        queue_ = std::move(other.queue_);
        shared_ = std::move(other.shared_);
        file_ = std::move(other.file_);
        truncated_ = other.truncated_;
    }
    return *this;
}

SpillStream::~SpillStream() { release(); }

void SpillStream::release() {
    // finish() takes file_ away, so a file still here was never finished and is lost.
    if (file_) std::exchange(file_, nullptr)->lose();
    if (queue_) std::exchange(queue_, nullptr)->remove_sender();
}

std::optional<SpillStream> SpillStream::start(const SpillStore& store) {
    auto file = new_file(store.shared_);
    // The number picks the writer, and the messages of one file stay in order on one queue. With
    // four writers, file 6 goes to writer 2.
    const auto& queue = store.writers_[file->number() % kWriters];
    Message open{Message::Kind::open, file, nullptr, false};
    // A full queue means no stream. The file was not created, so dropping its handle unlinks
    // nothing.
    if (!queue->try_send(open)) return std::nullopt;
    return SpillStream(queue, store.shared_, std::move(file));
}

// Returns nothing to the caller about a refusal. The first refused chunk sets truncated_, later
// ones are ignored, and finish() passes the flag on.
void SpillStream::write(std::shared_ptr<const std::string> chunk) {
    if (!file_ || truncated_ || !chunk) return;
    const std::uint64_t bytes = chunk->size();
    // Bounds the memory of chunks waiting in the queues; the writer gives it back as it takes each
    // one.
    if (!charge(shared_->queued_bytes, bytes, shared_->maximum_queued_bytes)) {
        truncated_ = true;
        return;
    }
    Message message{Message::Kind::write, file_, std::move(chunk), false};
    if (!queue_->try_send(message)) {
        give_back(shared_->queued_bytes, bytes);
        truncated_ = true;
    }
}

// The returned file may still be in writing; its wait() tells the outcome. A second call gives
// null.
std::shared_ptr<SpillFile> SpillStream::finish() {
    if (!file_) return nullptr;
    auto file = std::exchange(file_, nullptr);
    Message message{Message::Kind::finish, file, nullptr, truncated_};
    // Without this message the writer would never complete the file, so it is marked lost at once
    // and waiters do not sit out their time.
    if (!queue_->try_send(message)) file->lose();
    return file;
}

}  // namespace qvn::capture::spill
