// Every field of a failure as one compact JSON line, so that a test compares all of them at once.
#pragma once
#include "failures/errors.hpp"
#include "json/writer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace qvn::test {

// failure_fields() puts a failure into a JSON object and describe_failure() writes that object as
// text. Optional fields that are not set stay in as null, so each failure has the same keys and a
// test sees a field that was set by mistake. Enumerations go in by name.
inline boost::json::object failure_fields(const errors::Failure& f) {
    boost::json::object o;
    o["failure_class"] = errors::failure_class_name(f.failure_class);
    o["safe_message"] = f.safe_message;
    o["retryable_same_deployment"] = f.retryable_same_deployment;
    o["failover_eligible"] = f.failover_eligible;
    // Tests whether the field is set, not whether it has text: an empty string shows as "", not as
    // null.
    o["rejected_parameter"] = f.rejected_parameter ? boost::json::value(*f.rejected_parameter) : nullptr;
    o["provider_detail"] = f.provider_detail ? boost::json::value(*f.provider_detail) : nullptr;
    o["retry_after_seconds"] = f.retry_after_seconds ? boost::json::value(*f.retry_after_seconds) : nullptr;
    o["customer_owned"] = f.customer_owned;
    o["decision_provider_rejected"] = f.decision_provider_rejected;
    o["refusal_reason"] =
        f.refusal_reason ? boost::json::value(errors::refusal_reason_name(*f.refusal_reason)) : nullptr;
    o["rate_limit_headers"] = f.rate_limit_headers ? boost::json::value(*f.rate_limit_headers) : nullptr;
    return o;
}

inline std::string describe_failure(const errors::Failure& f) { return encode::compact_json(failure_fields(f)); }

}  // namespace qvn::test
