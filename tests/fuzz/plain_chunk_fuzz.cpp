// The quick reader of plain Chat chunks against the full JSON reader: every text the quick reader
// takes is a JSON object without repeated keys that the full reader reads to the same content,
// finish reason and service tier, and one it may take by the same rules.
#include "dialects/openai/plain_chunk.hpp"
#include "check.hpp"
#include "../support/plain_chunk_oracle.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto quick = qvn::dialects::openai::compatible::read_plain_chunk(text);
    if (!quick) return 0;
    auto tree = qvn::test::plain_chunk_from_tree(text);
    qvn::fuzz::check(tree.has_value());
    qvn::fuzz::check(qvn::test::same_plain_chunk(*quick, *tree));
    return 0;
}
