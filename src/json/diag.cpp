/*
 * Builds each diagnostic line as one string and hands it to emit, which passes it to the test sink
 * or writes it to standard error. One mutex covers both the output and replacing the sink.
 */
#include "json/diag.hpp"

#include "json/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qvn::diag {
namespace {

std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

std::function<void(std::string_view)>& test_sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

void emit(const std::string& line) {
    std::lock_guard guard(stderr_lock());
    if (test_sink()) {
        // The sink runs under the lock, so it must not write a line or set the sink itself.
        test_sink()(line);
        return;
    }
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a lost line must not stop the caller
        // A short write goes on from where it stopped.
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

boost::json::object event(std::string_view name) {
    boost::json::object line;
    line["event"] = name;
    return line;
}

void write(const boost::json::object& line) {
    std::string text(kPrefix);
    encode::append_json(text, line);
    text += '\n';
    emit(text);
}

void write_plain(std::string_view sentence) {
    std::string text(sentence);
    text += '\n';
    emit(text);
}

void set_sink_for_tests(std::function<void(std::string_view line)> sink) {
    std::lock_guard guard(stderr_lock());
    test_sink() = std::move(sink);
}

}  // namespace qvn::diag
