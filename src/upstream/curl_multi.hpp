// libcurl multi handles whose own descriptors are close-on-exec, as every descriptor of the
// gateway is: a child the host starts inherits none of them.
#pragma once
#include <curl/curl.h>

#include <functional>

namespace qvn::upstream::curl_multi {

// `init` (curl_multi_init, or a stand-in for it in tests), with the wake-up socket pair libcurl
// 7.88 makes in it marked close-on-exec; nullptr when `init` gave none.
CURLM* init_close_on_exec(const std::function<CURLM*()>& init = curl_multi_init);

}  // namespace qvn::upstream::curl_multi
