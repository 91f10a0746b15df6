/*
 * Merges streamed pieces into one object, where the kind of the value already stored chooses the
 * rule.
 */
#include "capture/record/fold.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace qvn::capture::fold {

bool append(boost::json::object& target, std::string_view key, const boost::json::value& addition) {
    if (addition.is_null()) return true;
    boost::json::value* existing = target.if_contains(key);
    if (!existing) {
        // Stored as it comes, whatever its kind, which settles how later pieces must look.
        target[key] = addition;
        return true;
    }
    if (existing->is_string()) {
        if (!addition.is_string()) return false;
        existing->get_string().append(addition.get_string());
        return true;
    }
    if (existing->is_array()) {
        if (!addition.is_array()) return false;
        for (const boost::json::value& element : addition.get_array()) existing->get_array().push_back(element);
        return true;
    }
    // A repeated 0 passes, but 1 after 0 returns false and leaves the target unchanged.
    return *existing == addition;
}

}  // namespace qvn::capture::fold
