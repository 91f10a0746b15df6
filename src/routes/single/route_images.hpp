// The image generation route's admission record and rung: the control plane's prepared request
// sent to each rung, and the provider's images answer validated and rebuilt for the client.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/wire.hpp"
#include "dialects/step.hpp"
#include "failures/errors.hpp"
#include "failures/open.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "routes/single/single_route.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"
#include "waterfall/single/answer.hpp"
#include "waterfall/single/ladder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qvn::route_images {

inline constexpr std::string_view kPath = "/v1/images/generations";
// The control plane's admission method of the route; its argument is {"raw_key", "body", then
// the app identity}.
inline constexpr std::string_view kAdmitMethod = "admit_images";
inline constexpr std::string_view kChunkErrorMessage = "provider connection failed while sending the images response";
inline constexpr std::string_view kLateBodyMessage = "provider did not finish the images response in time";

// The admission of one image generation request.
struct ImagesAdmission : single_route::Admission {
    // How many images the request asked for: the provider's answer must hold exactly as many.
    std::uint64_t image_count = 0;
};

// The record from the parsed "admit_images" reply; any error makes the reply a wire drift (its
// text is for tests only).
std::expected<ImagesAdmission, std::string> read_images_admission(const boost::json::value& value);

// A rejected images answer: class malformed_response, failover-eligible, not retried on the rung.
using dialects::malformed;

using Answer = waterfall::single::RungAnswer<boost::json::value>;
using Served = waterfall::single::Served<boost::json::value>;

// The client body and usage of the provider's images answer, or the failure of its first failed
// check. Only the members the client body names are kept, in their fixed order.
std::expected<Answer, errors::Failure> read_images_answer(std::string_view body, std::uint64_t image_count);

// The image generation rung of the single-answer loop.
class ImagesRung {
public:
    using Body = boost::json::value;

    explicit ImagesRung(std::uint64_t image_count) : image_count_(image_count) {}

    upstream::OpenRequest request(const waterfall::wire::DeploymentWire& rung) const;
    waterfall::single::BodyTexts body_texts() const;
    std::expected<Answer, errors::Failure> read(waterfall::single::ProviderAnswer answer) const;

private:
    std::uint64_t image_count_;
};

// The route as a member of the single-answer family.
struct Family {
    using Record = ImagesAdmission;
    static constexpr std::string_view kAdmitMethod = route_images::kAdmitMethod;
    static std::expected<Record, std::string> read(const boost::json::value& reply) { return read_images_admission(reply); }
    static ImagesRung rung(const Record& record) { return ImagesRung(record.image_count); }
};

// The attempt loop of one admitted request. Every reference outlives the wait.
boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(rt::Instant deadline,
                                                                             const server::AppState& state,
                                                                             const ImagesAdmission& admission,
                                                                             std::string_view raw_key,
                                                                             settlement::AttemptGuard& guard);

// POST /v1/images/generations: the single-answer flow with this route's admission, record and rung.
boost::asio::awaitable<http::Response> images(server::AppState state, http::Request request);

void register_images(http::Router& router, const server::AppState& state);

}  // namespace qvn::route_images
