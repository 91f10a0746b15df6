// The spill store on a real temporary directory: directory set-up and stale files, names and
// modes, the byte budget, streamed files and their truncation, file states and background jobs.
#include "capture/spill/spill.hpp"

#include "json/diag.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace qvn::capture::spill {
namespace spill_test {

using test::eventually;
namespace fs = std::filesystem;

// Declared first in the tests that use it, so it is destroyed last: stores, streams and file
// handles declared later let go of their files before the tree is removed.
struct TempDirectory {
    TempDirectory() {
        // mkdtemp overwrites the six X characters in its argument, so the pattern has to be a
        // writable string of its own and not a literal.
        std::string pattern = (fs::temp_directory_path() / "spill-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDirectory() {
        // A destructor must not throw, so the error goes to a code that nobody reads. One test
        // replaces this directory with a file and deletes that itself; removing a path that is
        // already gone is no error here.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// The values are positional. After the two parameters come the in-flight bound for background
// jobs, 1 MiB, and the part threshold, 65,536 bytes. Tests that need another in-flight bound
// change the field afterwards.
Configuration configuration_for(const fs::path& directory, std::uint64_t maximum_bytes = 1 << 24,
                                 std::uint64_t maximum_queued_bytes = 1 << 24) {
    return Configuration{directory.string(), maximum_bytes, maximum_queued_bytes, 1 << 20, 1 << 16};
}

// Reports a failed start with its error text and returns null. It uses EXPECT because gtest's
// ASSERT macros can leave only a function that returns void; a caller that must stop on failure
// asserts on the result.
std::shared_ptr<SpillStore> start_store(const Configuration& configuration) {
    auto store = SpillStore::start(configuration);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
}

// Reads without newline translation, so comparisons are byte for byte. A file that cannot be
// opened reads as empty text, so comparing with a non-empty string also proves that the file is
// there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mask drops the file type but keeps the set-id and sticky bits beside the permissions, so a
// match with 0700 also says that none of those bits is set.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777U;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

std::shared_ptr<const std::string> chunk(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TEST(SpillStore, CreatesMissingDirectoriesOwnerOnly) {
    TempDirectory temp;
    // Both levels are missing, so the mode check covers the intermediate directory as well as the
    // last one.
    const fs::path nested = temp.path / "a" / "b";
    auto store = start_store(configuration_for(nested));
    ASSERT_TRUE(store);
    EXPECT_EQ(mode_of(temp.path / "a"), 0700U);
    EXPECT_EQ(mode_of(nested), 0700U);

    // A regular file stands where a parent directory would be needed, so nothing can be created
    // below it and the start has to fail with its fixed error.
    touch(temp.path / "file");
    auto refused = SpillStore::start(configuration_for(temp.path / "file" / "below"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCannotCreateDirectory);
}

TEST(SpillStore, RemovesOnlyFilesOfProcessesThatAreGone) {
    TempDirectory temp;
    struct Case {
        std::string name;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"qvn-capture-3-0", false},                  // pid 3 is gone (by the test's liveness rule)
        {"qvn-capture-", false},                     // names no process
        {"qvn-capture-x-1", false},                  // names no process
        {"qvn-capture-7-12", true},                  // pid 7 is alive
        {"qvn-capture", true},                       // not the prefix
        {"other-file", true},
    };
    for (const auto& c : cases) touch(temp.path / c.name);
    fs::create_directory(temp.path / "qvn-capture-3-9");  // a directory is never removed

    // Liveness comes in as a function, so the outcome does not depend on which processes really
    // run on the machine: pid 7 counts as alive and any other as gone. A name with the prefix but
    // no readable pid is treated like that of a dead process.
    remove_stale(temp.path, [](long pid) { return pid == 7; });
    for (const auto& c : cases) EXPECT_EQ(fs::exists(temp.path / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::is_directory(temp.path / "qvn-capture-3-9"));

    // Zero and negative numbers stand for groups of processes in POSIX signalling, not for one
    // process, so neither may pass as a live owner of a file.
    EXPECT_TRUE(process_alive(::getpid()));
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(-1));
}

TEST(SpillStore, TwoStoresInOneDirectoryKeepEachOthersFiles) {
    TempDirectory temp;
    auto first = start_store(configuration_for(temp.path));
    auto stream = SpillStream::start(*first);
    ASSERT_TRUE(stream);
    stream->write(chunk("first store's body"));
    auto first_file = stream->finish();
    // Waiting here puts the first body on disk before the second store starts, so that start meets
    // a finished file that carries this process's own pid.
    ASSERT_TRUE(first_file->wait(10));

    // A second store of this process: the first store's file is live and stays, and the new
    // store's files get other names.
    auto second = start_store(configuration_for(temp.path));
    ASSERT_TRUE(fs::exists(first_file->path()));
    auto other = SpillStream::start(*second);
    ASSERT_TRUE(other);
    other->write(chunk("second"));
    auto second_file = other->finish();
    ASSERT_TRUE(second_file->wait(10));
    // Both stores put the same pid into their names and share the directory, so the names can
    // differ in the number alone. Numbering must therefore not begin again with a new store.
    EXPECT_NE(first_file->path(), second_file->path());
    EXPECT_EQ(read_file(first_file->path()), "first store's body");
    EXPECT_EQ(read_file(second_file->path()), "second");
}

TEST(SpillStore, NamesFilesByProcessAndNumberAndCreatesThemOwnerOnly) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path));
    auto one = new_file(store->shared());
    auto two = new_file(store->shared());
    EXPECT_EQ(two->number(), one->number() + 1);
    // The expected name is built from the file's own number, since other tests in the same process
    // may already have used up numbers. The form is prefix, pid, number, which is what stale-file
    // removal reads the pid from.
    EXPECT_EQ(one->path(), temp.path / ("qvn-capture-" + std::to_string(::getpid()) + "-" + std::to_string(one->number())));

    auto stream = SpillStream::start(*store);
    stream->write(chunk("body"));
    auto file = stream->finish();
    ASSERT_TRUE(file->wait(10));
    EXPECT_EQ(mode_of(file->path()), 0600U);

    // A background job is a second way to create a file, so the mode is checked here too. Its wait
    // yields a variant that holds either the file or NoFile.
    auto part = store->write_in_background(10, [](BudgetWriter& writer) { return writer.write_all("[]").has_value(); });
    ASSERT_TRUE(part);
    auto value = (*part)->wait(10);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SpillFile>>(value));
    EXPECT_EQ(mode_of(std::get<std::shared_ptr<SpillFile>>(value)->path()), 0600U);
}

TEST(SpillStore, AFileWhoseNameWasTakenIsLostAndTheOtherFileStays) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path));
    // The number is picked by hand instead of coming from new_file, so the path is known and can
    // be occupied before create runs.
    auto file = std::make_shared<SpillFile>(store->shared(), 987'654'321);
    touch(file->path());
    EXPECT_FALSE(file->create());
    // The path is copied because the handle goes next. Dropping a handle normally deletes its
    // file, but this one did not create what lies at the path and so must leave it alone.
    const auto path = file->path();
    file.reset();
    EXPECT_TRUE(fs::exists(path));
}

TEST(SpillStore, ChargesUpToTheBudgetExactlyAndGivesItBackWithTheFile) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path, 1'048'576));
    auto shared = store->shared();
    auto file = new_file(shared);
    // The charges are 1,048,575 and then 1, which makes exactly the budget of 1,048,576 bytes. The
    // next single byte is refused and leaves both the file's charge and the shared total as they
    // were.
    ASSERT_TRUE(reserve(*file, 1'048'575));
    ASSERT_TRUE(reserve(*file, 1));
    EXPECT_EQ(shared->used_bytes.load(), 1'048'576U);
    auto refused = reserve(*file, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), budget_exhausted());
    EXPECT_EQ(refused.error().message(), kBudgetExhausted);
    EXPECT_EQ(file->charged_bytes(), 1'048'576U);
    // Nothing was written to disk, so this shows that the charge belongs to the handle and not to
    // the stored size. No writer thread has seen the file, hence the total can be checked at once.
    file.reset();
    EXPECT_EQ(shared->used_bytes.load(), 0U);
}

TEST(SpillStore, AStreamedBodyIsWrittenInOrder) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path));
    auto stream = SpillStream::start(*store);
    ASSERT_TRUE(stream);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        std::string piece = "data: " + std::to_string(i) + "\n\n";
        expected += piece;
        stream->write(chunk(piece));
    }
    // One piece larger than the writer's buffer goes straight to the file.
    std::string large(kWriteBufferBytes + 5, 'z');
    expected += large;
    stream->write(chunk(large));
    auto file = stream->finish();
    auto size = file->wait(10);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, expected.size());
    EXPECT_EQ(read_file(file->path()), expected);
    EXPECT_FALSE(file->truncation_mark.load());
    // The first finish handed the file over. The stream object lives on to the end of the test, so
    // it must hold no handle of its own, or the file would not be deleted below.
    EXPECT_FALSE(stream->finish());  // finished once
    const auto path = file->path();
    file.reset();
    // Polled, because the writer may still hold a handle for a moment after the wait has returned.
    // Deletion and the return of the charge both follow the last handle.
    EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
    EXPECT_TRUE(eventually([&] { return store->shared()->used_bytes.load() == 0; }));
}

TEST(SpillStore, TheQueuedBytesBoundTruncatesTheStreamButItsFileEndsWritten) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path, 1 << 24, 10));
    auto stream = SpillStream::start(*store);
    ASSERT_TRUE(stream);
    stream->write(chunk("0123456789"));  // the bound exactly, if the writer has not taken it yet
    // Eleven bytes exceed the bound of 10 whether or not the writer has already taken the first
    // chunk: 21 queued in one case, 11 in the other. The result therefore does not depend on
    // thread timing.
    stream->write(chunk(std::string(11, 'a')));  // one past the bound on its own
    EXPECT_TRUE(stream->truncated());
    stream->write(chunk("b"));  // nothing more after truncation
    auto file = stream->finish();
    // Truncation is not a loss: the wait still succeeds, the file holds the chunks accepted
    // before, and only the mark tells a reader that the body is incomplete.
    ASSERT_TRUE(file->wait(10));
    EXPECT_TRUE(file->truncation_mark.load());
    EXPECT_EQ(read_file(file->path()), "0123456789");
}

TEST(SpillStore, ABudgetExhaustedMidwayKeepsTheBytesBeforeTheFailingChunk) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path, 10));
    auto stream = SpillStream::start(*store);
    stream->write(chunk("123456"));
    // A chunk is charged whole. With 6 of 10 bytes used, these 5 would make 11, so none of them is
    // written, not even the 4 that would fit. The next chunk would make 7 but is dropped too,
    // since writing it would leave a gap in the body.
    stream->write(chunk("7890X"));  // 11 bytes in all: refused
    stream->write(chunk("1"));      // would fit, but nothing follows a refused chunk
    auto file = stream->finish();
    ASSERT_EQ(file->wait(10), 6U);
    EXPECT_TRUE(file->truncation_mark.load());
    EXPECT_EQ(read_file(file->path()), "123456");
}

TEST(SpillStore, FileStatesLeaveWritingOnce) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path));
    auto file = new_file(store->shared());
    EXPECT_FALSE(file->wait(0));  // still writing: only looks
    // The first outcome stands, whichever it is: lose after finish changes nothing, and neither
    // does finish after lose below.
    file->finish(true);
    file->lose();
    EXPECT_EQ(file->state(), FileState::written);

    auto lost = new_file(store->shared());
    lost->lose();
    lost->finish(true);
    EXPECT_EQ(lost->state(), FileState::lost);
    EXPECT_FALSE(lost->wait(0));

    // A waiter wakes when the outcome arrives.
    auto later = new_file(store->shared());
    std::thread finisher([later] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        later->finish(true);
    });
    // The wait gives a present value of zero, which differs from the empty result of a lost file:
    // nothing was written, yet the file ended well.
    EXPECT_EQ(later->wait(120), 0U);
    finisher.join();
}

TEST(SpillStore, DroppingAnUnfinishedStreamLosesAndDeletesItsFile) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path));
    std::shared_ptr<SpillFile> file;
    {
        // The scope ends without finish, so the stream's destructor decides the outcome. The
        // handle taken from file() lets the state be read afterwards, and it is read without
        // waiting because the destructor itself must settle it.
        auto stream = SpillStream::start(*store);
        stream->write(chunk("partial"));
        file = stream->file();
    }
    EXPECT_EQ(file->state(), FileState::lost);
    const auto path = file->path();
    file.reset();
    // The writer drops its handle at its next sweep.
    EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
}

TEST(SpillStore, BackgroundJobsResolveTheirParts) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path));

    auto part = store->write_in_background(100, [](BudgetWriter& writer) {
        const std::string_view pieces[] = {"[{\"role\":", "\"user\"}]"};
        return writer.write_all(pieces).has_value();
    });
    ASSERT_TRUE(part);
    auto value = (*part)->wait(10);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SpillFile>>(value));
    const auto& file = std::get<std::shared_ptr<SpillFile>>(value);
    EXPECT_EQ(file->state(), FileState::written);
    EXPECT_EQ(read_file(file->path()), "[{\"role\":\"user\"}]");
    // Polled, because the part may resolve shortly before the job gives back its charge of 100
    // bytes.
    EXPECT_TRUE(eventually([&] { return store->shared()->inflight_bytes.load() == 0; }));

    // A producer that fails (or throws) leaves no file behind.
    for (bool throws : {false, true}) {
        // The producer writes before it fails, so there can be a begun file to clean up. An
        // exception must end in NoFile just as a false return does, and must not escape from the
        // thread that runs the job.
        auto failed = store->write_in_background(5, [throws](BudgetWriter& writer) {
            (void)writer.write_all("partial");
            if (throws) throw std::runtime_error("producer");
            return false;
        });
        ASSERT_TRUE(failed);
        EXPECT_TRUE(std::holds_alternative<PendingPart::NoFile>((*failed)->wait(10)));
    }
    EXPECT_TRUE(eventually([&] { return store->shared()->inflight_bytes.load() == 0; }));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path)) names.insert(entry.path().filename().string());
    // The successful file is still held through value, so it has to be the one name left in the
    // directory.
    EXPECT_EQ(names, (std::set<std::string>{file->path().filename().string()}));
}

TEST(SpillStore, TheInflightBoundRefusesJobs) {
    TempDirectory temp;
    auto configuration = configuration_for(temp.path);
    // With a bound of zero even a one-byte job is over it. The refusal comes from the call itself,
    // and the counter must show that nothing was charged for it.
    configuration.maximum_inflight_bytes = 0;
    auto store = start_store(configuration);
    EXPECT_FALSE(store->write_in_background(1, [](BudgetWriter&) { return true; }));
    EXPECT_EQ(store->shared()->inflight_bytes.load(), 0U);
}

TEST(SpillStore, FilesOutliveTheirStore) {
    TempDirectory temp;
    std::shared_ptr<SpillFile> file;
    {
        // The store and stream handles go right after finish, possibly before the bytes are on
        // disk. The file must still end written, and its path must stay readable through the
        // remaining handle.
        auto store = start_store(configuration_for(temp.path));
        auto stream = SpillStream::start(*store);
        stream->write(chunk("kept"));
        file = stream->finish();
    }
    ASSERT_TRUE(file->wait(10));
    EXPECT_EQ(read_file(file->path()), "kept");
}

TEST(SpillStore, ADirectoryRemovedWhileRunningIsMadeAgainOnceWithOneLine) {
    TempDirectory temp;
    const fs::path directory = temp.path / "a" / "spill";
    auto store = start_store(configuration_for(directory));
    ASSERT_TRUE(store);
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink may be called from the store's own threads as well as this one, so the lines are
    // collected under a mutex.
    diag::set_sink_for_tests([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    fs::remove_all(temp.path / "a");
    // Every way a file is made finds the directory again: a streamed body, a background job, a
    // part written in place.
    auto stream = SpillStream::start(*store);
    stream->write(chunk("body"));
    auto streamed = stream->finish();
    auto job = store->write_in_background(4, [](BudgetWriter& writer) { return writer.write_all("[1]").has_value(); });
    auto direct = new_file(store->shared());
    // create returns an open descriptor that belongs to the caller, which is why the test closes
    // it.
    auto descriptor = direct->create();
    ASSERT_TRUE(descriptor);
    ::close(*descriptor);
    ASSERT_TRUE(streamed->wait(10));
    ASSERT_TRUE(job);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<SpillFile>>((*job)->wait(10)));
    EXPECT_EQ(read_file(streamed->path()), "body");
    // The sink refers to locals of this test, so it is taken out before they are read without the
    // lock and before they go out of scope.
    diag::set_sink_for_tests({});
    EXPECT_EQ(mode_of(temp.path / "a"), 0700U);
    EXPECT_EQ(mode_of(directory), 0700U);
    // Three files were made after the removal, but exactly one line is expected: whichever comes
    // first remakes the directory and reports it, and the others find it there.
    EXPECT_EQ(lines, (std::vector<std::string>{R"(qvn-gateway-native: {"event":"capture_spill_directory_remade","directory":")" +
                                               directory.string() + "\"}\n"}));

    // A path that is no longer a directory is not replaced: files there are lost.
    fs::remove_all(directory);
    touch(directory);
    EXPECT_FALSE(remake_directory(*store->shared()));
    EXPECT_FALSE(new_file(store->shared())->create());
}

TEST(SpillStore, AJobThatCannotWriteKeepsItsSourceAndItsChargeUntilThePartGoes) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path));
    // Writing fails: the directory became a file.
    fs::remove_all(temp.path);
    touch(temp.path);
    auto source = std::make_shared<const boost::json::value>(boost::json::array{1, 2});
    auto part = store->write_in_background(
        100, [](BudgetWriter& writer) { return writer.write_all("[1,2]").has_value(); }, source);
    ASSERT_TRUE(part);
    EXPECT_TRUE(std::holds_alternative<PendingPart::NoFile>((*part)->wait(10)));
    // The pointers are compared, so the part has to keep the very same value and not a copy. The
    // charge of 100 stays for as long as the source remains in memory through the part.
    EXPECT_EQ((*part)->kept(), source);
    EXPECT_EQ(store->shared()->inflight_bytes.load(), 100U);
    part->reset();
    EXPECT_EQ(store->shared()->inflight_bytes.load(), 0U);
    // Without a source the job resolves without a file and gives its charge back at once.
    auto plain = store->write_in_background(50, [](BudgetWriter& writer) { return writer.write_all("x").has_value(); });
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::holds_alternative<PendingPart::NoFile>((*plain)->wait(10)));
    EXPECT_EQ((*plain)->kept(), nullptr);
    EXPECT_TRUE(eventually([&] { return store->shared()->inflight_bytes.load() == 0; }));
    fs::remove(temp.path);
}

TEST(SpillStore, APartDroppedBeforeItsJobEndsKeepsNothingAndItsChargeGoesWithTheJob) {
    TempDirectory temp;
    auto store = start_store(configuration_for(temp.path));
    auto source = std::make_shared<const boost::json::value>(boost::json::array{1, 2});
    std::promise<void> release;
    // A plain future can only be moved, while a shared one can be copied along with the producer
    // that captures it.
    auto released = release.get_future().share();
    std::atomic<bool> running{false};
    // The producer fails once released, so the job would keep its source in the part.
    auto part = store->write_in_background(
        100,
        [&running, released](BudgetWriter&) {
            running.store(true);
            released.wait();
            return false;
        },
        source);
    ASSERT_TRUE(part);
    // Without this wait the part could be dropped before the job started, and the test would no
    // longer cover a drop in the middle of a run.
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    part->reset();
    EXPECT_EQ(store->shared()->inflight_bytes.load(), 100U);  // the job still runs
    release.set_value();
    EXPECT_TRUE(eventually([&] { return store->shared()->inflight_bytes.load() == 0; }));
    // A count of one means that this local is the last owner: neither the finished job nor the
    // dropped part holds the source any more.
    EXPECT_TRUE(eventually([&] { return source.use_count() == 1; }));  // nothing kept it
}

}  // namespace
}  // namespace qvn::capture::spill
