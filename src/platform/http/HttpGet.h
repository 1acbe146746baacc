#pragma once
// One HTTP GET through libcurl, for small documents: the body is collected in memory up to a
// limit, redirects are followed by hand so that every address on the way passes the caller's
// rule before anything is sent to it, and the whole exchange has one time limit.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace vx {

struct HttpGetOptions {
    /// For the whole exchange, redirects included.
    std::chrono::milliseconds timeout{30000};
    /// A longer body fails the request.
    size_t maxBodyBytes = 64 * 1024;
    /// Certificates to trust instead of the system's store (a PEM file).
    std::optional<std::string> caFile;
    int maxRedirects = 10;
    /// Whether a request may go to this address; asked for the first one and for every redirect
    /// target before it is requested. Without a rule every http and https address may.
    std::function<bool(std::string_view url)> allowURL;
};

struct HttpResponse {
    long status = 0;
    Bytes body;
};

/// The final response (any status); nothing when an address is refused, the transfer fails
/// (connection, TLS, time limit), the body is too long or there are too many redirects.
std::optional<HttpResponse> httpGet(std::string_view url, const HttpGetOptions& options = {});

} // namespace vx
