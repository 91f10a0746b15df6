// The recorded provider-stream corpus (tests/fixtures/streams/<dialect>/*.json) for the dialect
// tests: each case's chunks as bytes (one byte per character, as the fixture function feeds them)
// and its expected fixture result.
#pragma once
#include "dialects/stream_run.hpp"
#include "json/diag.hpp"
#include "json/writer.hpp"
#include "json/reader.hpp"
#include "base/latin1.hpp"
#include "support/fixture_files.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace qvn::test {

struct StreamCase {
    std::filesystem::path path;
    boost::json::object fixture;
    std::vector<std::string> chunks;
};

// Every case of the dialect's directory, in name order. A case without "chunks" is turned into
// chunks by make_chunks (the event-stream "messages" form); none is expected without it.
inline std::vector<StreamCase> load_stream_corpus(
    std::string_view dialect,
    const std::function<std::vector<std::string>(const boost::json::object&)>& make_chunks = {}) {
    const std::filesystem::path dir = std::filesystem::path(QVN_FIXTURES_DIR) / "streams" / std::string(dialect);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<StreamCase> cases;
    for (const auto& path : files) {
        auto parsed = json::parse(read_file(path));
        EXPECT_TRUE(parsed.has_value() && parsed->is_object()) << path;
        if (!parsed || !parsed->is_object()) continue;
        StreamCase c{path, parsed->as_object(), {}};
        if (const auto* given = c.fixture.if_contains("chunks")) {
            for (const auto& chunk : given->as_array()) {
                const auto& text = chunk.as_string();
                c.chunks.push_back(latin1::bytes(std::string_view(text.data(), text.size())));
            }
        } else {
            EXPECT_TRUE(static_cast<bool>(make_chunks)) << path << " has no chunks";
            if (!make_chunks) continue;
            c.chunks = make_chunks(c.fixture);
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// Runs every case through the fixture run and compares with its "expected"; returns the count.
inline std::size_t check_stream_corpus(
    std::string_view dialect,
    const std::function<std::vector<std::string>(const boost::json::object&)>& make_chunks = {}) {
    auto parsed_dialect = dialects::Dialect::from_str(dialect);
    EXPECT_TRUE(parsed_dialect.has_value()) << dialect;
    if (!parsed_dialect) return 0;
    diag::set_sink_for_tests([](std::string_view) {});
    std::size_t count = 0;
    for (const auto& c : load_stream_corpus(dialect, make_chunks)) {
        const auto got = dialects::normalize_stream(*parsed_dialect, c.chunks);
        EXPECT_EQ(encode::compact_json(got), encode::compact_json(c.fixture.at("expected"))) << c.path.filename();
        ++count;
    }
    diag::set_sink_for_tests({});
    return count;
}

}  // namespace qvn::test
