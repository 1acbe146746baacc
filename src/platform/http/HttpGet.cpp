/*
 * Performs a GET as a series of separate curl transfers, one fresh handle for each hop. Each turn
 * checks the address, gives the transfer what is left of the common deadline and gathers the body
 * through a callback that enforces the limit. A redirect with a target starts the next turn; any
 * other completed response is returned.
 */
#include "platform/http/HttpGet.h"

#include <curl/curl.h>
#include <mutex>

namespace vx {
namespace {

using SteadyClock = std::chrono::steady_clock;

void globalInit() {
    // Concurrent first callers wait here until the one initialisation has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collector {
    Bytes* body;
    size_t limit;
    bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<Collector*>(user);
    const size_t n = size * count;
    // Tested before inserting, so the body never exceeds the limit: with 60000 bytes held and a
    // limit of 65536, a chunk of 6000 is refused.
    if (c->body->size() + n > c->limit) {
        c->overflow = true;
        return 0; // aborts the transfer
    }
    c->body->insert(c->body->end(), reinterpret_cast<uint8_t*>(data),
                    reinterpret_cast<uint8_t*>(data) + n);
    return n;
}

struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
};

} // namespace

std::optional<HttpResponse> httpGet(std::string_view firstURL, const HttpGetOptions& options) {
    globalInit();
    const auto deadline = SteadyClock::now() + options.timeout;
    std::string url(firstURL);
    // The first request is hop 0, so maxRedirects = 10 allows 11 requests and 0 allows just one.
    for (int hop = 0; hop <= options.maxRedirects; ++hop) {
        if (options.allowURL && !options.allowURL(url)) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // curl reads a timeout of 0 as no limit, so a remainder that truncates to 0 ms must end
        // here.
        if (left.count() <= 0) return std::nullopt;

        Easy easy;
        if (!easy.handle) return std::nullopt;
        HttpResponse response;
        Collector collector{&response.body, options.maxBodyBytes};
        CURL* h = easy.handle;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for timeouts, which is unsuitable with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left.count()));
        // Refuses early when the server announces the length; collect handles bodies without one.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBodyBytes));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile->c_str());
        if (curl_easy_perform(h) != CURLE_OK || collector.overflow) return std::nullopt;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        char* location = nullptr;
        // curl gives the target as an absolute URL. Without one, as with a 304, the response is
        // returned as it is. The string belongs to the handle, so it is copied into url before
        // easy is destroyed.
        if (response.status >= 300 && response.status < 400 &&
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            url = location;
            continue;
        }
        return response;
    }
    return std::nullopt;
}

} // namespace vx
