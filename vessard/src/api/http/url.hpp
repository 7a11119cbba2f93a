// Inside the HTTP layer: a URL parsed once by libcurl, checked, and then
// handed to the transfer as that same parsed handle.
#pragma once

#include "vessard/src/api/http/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <utility>

namespace vessard::api::http::detail {

// libcurl's process-wide set-up, done once by whichever thread comes first.
void ensure_curl_global();

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The parsed URL, or null when it does not parse.
UrlHandle parse_curl_url(std::string_view url);

// The parsed URL and its parts when check_url_allowed lets it through.
std::expected<std::pair<UrlHandle, UrlParts>, HttpError> checked_url(std::string_view url);

}  // namespace vessard::api::http::detail
