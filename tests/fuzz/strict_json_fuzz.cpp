// The strict reader over any bytes: it accepts exactly what the gateway's reader accepts with
// duplicates refused, when no number is infinite and the nesting leaves a unit of the budget over;
// its errors are its two texts or the reader's own; what it reads holds no repeated name and no
// non-finite number, writes back to text it reads again as the same value; and reading one value
// agrees with reading the whole text.
#include "json/reader.hpp"
#include "json/strict_json.hpp"
#include "json/writer.hpp"
#include "check.hpp"
#include "json_depth.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace json = qvn::json;
namespace strict_json = qvn::strict_json;
namespace encode = qvn::encode;
namespace bj = boost::json;

using qvn::fuzz::check;

constexpr std::size_t kBudget = 128;

using qvn::fuzz::depth;

bool all_finite(const bj::value& value) {
    if (value.is_double()) return std::isfinite(value.get_double());
    if (const auto* array = value.if_array()) {
        return std::all_of(array->begin(), array->end(), [](const bj::value& v) { return all_finite(v); });
    }
    if (const auto* object = value.if_object()) {
        return std::all_of(object->begin(), object->end(),
                           [](const bj::key_value_pair& member) { return all_finite(member.value()); });
    }
    return true;
}

bool is_reader_text(const std::string& error) { return error.find(" at line ") != std::string::npos; }

void check_error(const std::string& error) {
    check(error == strict_json::kDuplicateKey || error == strict_json::kNonFiniteNumber || is_reader_text(error));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto whole = strict_json::read_whole(text, kBudget);
    // The gateway's reader with duplicates refused, one level deeper than the budget admits.
    auto refused = json::parse(text, json::ReadOptions{json::Duplicates::refuse, false, kBudget, {}});
    if (whole) {
        check(refused.has_value());
        check(*refused == whole->value);
        check(depth(whole->value) < kBudget);
        check(all_finite(whole->value));
        // Written back, the value reads strictly as itself.
        auto written = encode::write_json(whole->value);
        check(written.has_value());
        auto again = strict_json::read_whole(*written, kBudget);
        check(again.has_value());
        check(again->value == whole->value);
        check(encode::write_json(again->value) == written);
    } else {
        check_error(whole.error());
        if (whole.error() == strict_json::kDuplicateKey) {
            check(!refused.has_value() && refused.error().fault == json::ReadFault::duplicate_key);
        } else if (whole.error() == strict_json::kNonFiniteNumber) {
            check(!refused.has_value() && refused.error().fault == json::ReadFault::non_finite_number);
        } else if (refused) {
            // The reader took it: only the budget's last unit can have refused it.
            check(depth(*refused) == kBudget);
            check(whole.error().starts_with("recursion limit exceeded at "));
        }
    }

    // One value from the start: the whole text's value when there is one, with only white space
    // after the offset.
    auto first = strict_json::read(text, kBudget);
    if (whole) {
        check(first.has_value());
        check(first->unique.value == whole->value);
        check(first->end <= text.size());
        check(std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first->end), text.end(), json::is_white_space));
    }
    if (first) {
        check(first->end <= text.size());
        check(all_finite(first->unique.value));
        check(depth(first->unique.value) < kBudget);
        // What lies before the offset is one strict value on its own.
        auto prefix = strict_json::read_whole(text.substr(0, first->end), kBudget);
        check(prefix.has_value());
        check(prefix->value == first->unique.value);
    } else {
        check_error(first.error());
    }
    return 0;
}
