/*
 * Splits one bounded channel into a producer's sender and a stream owning the receiver.
 */
#include "http/body.hpp"

namespace qvn::http {

StreamChannel channel_stream(std::size_t capacity) {
    auto [sender, receiver] = rt::channel::make<std::string>(capacity);
    return StreamChannel{std::move(sender), std::make_unique<ChannelStream>(std::move(receiver))};
}

}  // namespace qvn::http
