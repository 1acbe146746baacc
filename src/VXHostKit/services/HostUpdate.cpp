/*
 * Fetches update descriptions and decides whether they offer something newer. checkForUpdate goes
 * through fetchUpdateInfo, which hands the downloaded body to HostUpdateInfo::parse, and the
 * result is kept only if HostVersion::compare puts it after the current version. readURL serves
 * two different rules: the description may come over plain http from a loopback address, but the
 * download link inside it must be https. No state is kept between calls, and a failure at any
 * stage ends as an empty optional.
 */
#include "VXHostKit/services/HostUpdate.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXLink/VXPeerScope.h"
#include "base/Text.h"
#include "platform/http/HttpGet.h"

namespace vx {
namespace {

// Plain ASCII ranges, because std::isalpha depends on the locale and is undefined for a negative
// char.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Characters that may appear somewhere in a URL (RFC 3986 reserved, unreserved and "%").
bool isURLCharacter(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(c) != std::string_view::npos;
}

// Empty pieces add no part: "1..2" gives {1, 2}, and an empty text gives no parts at all.
std::vector<uint64_t> versionParts(std::string_view text) {
    std::vector<uint64_t> parts;
    size_t start = 0;
    // The last piece sets end to text.size(), so start becomes size + 1 and the loop stops; for
    // "1.10" start runs 0, 2, 5.
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            size_t digits = 0;
            while (digits < piece.size() && isDigit(piece[digits]))
                ++digits;
            int64_t value = 0;
            const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
            // "10-rc" counts as 10. A piece without leading digits, or with a number too large for
            // int64_t, counts as 0 but still keeps its place among the parts.
            parts.push_back(digits > 0 && ec == std::errc() ? uint64_t(value) : 0);
        }
        start = end + 1;
    }
    return parts;
}

} // namespace

std::optional<URLParts> readURL(std::string_view url) {
    for (char c : url)
        if (!isURLCharacter(c)) return std::nullopt;
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host, port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::nullopt;
        if (!after.empty()) port = after.substr(1);
    } else {
        const size_t p = authority.find(':');
        host = authority.substr(0, p);
        if (p != std::string_view::npos) port = authority.substr(p + 1);
    }
    // The port is checked but not returned; an empty one, as in "host:", passes.
    for (char c : port)
        if (!isDigit(c)) return std::nullopt;
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return URLParts{std::string(url.substr(0, colon)), std::string(host)};
}

std::optional<HostUpdateInfo> HostUpdateInfo::parse(ByteSpan bytes) {
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto version = json.find("version");
    auto url = json.find("url");
    if (version == json.end() || !version->is_string()) return std::nullopt;
    if (url == json.end() || !url->is_string()) return std::nullopt;
    // This is a view into the string held by json, so it is copied into the result before json
    // goes away.
    const std::string_view trimmed = text::trimWhiteSpace(version->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    const auto& link = url->get_ref<const std::string&>();
    auto parts = readURL(link);
    if (!parts || parts->scheme != "https") return std::nullopt;
    return HostUpdateInfo{std::string(trimmed), link};
}

bool HostUpdateInfo::isNewer(std::string_view current) const {
    return HostVersion::compare(version, current) == VersionOrder::descending;
}

// The shorter version is padded with zeros: "1.9" against "1.9.1" ties on 1 and 9, then compares 0
// with 1 and is ascending.
VersionOrder HostVersion::compare(std::string_view a, std::string_view b) {
    const auto x = versionParts(a);
    const auto y = versionParts(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const uint64_t p = i < x.size() ? x[i] : 0;
        const uint64_t q = i < y.size() ? y[i] : 0;
        if (p < q) return VersionOrder::ascending;
        if (p > q) return VersionOrder::descending;
    }
    return VersionOrder::same;
}

bool isFetchableUpdateURL(std::string_view url) {
    auto parts = readURL(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    if (parts->scheme != "http") return false;
    // Only a host that reads as a numeric address gets further; a host name is refused here and is
    // not resolved.
    auto address = VXPeerScopes::bytes(parts->host);
    if (!address) return false;
    for (const auto& prefix : VXPeerScopes::loopback())
        if (prefix.contains(*address)) return true;
    return false;
}

std::optional<HostUpdateInfo> fetchUpdateInfo(std::string_view link,
                                              const UpdateFetchOptions& options) {
    HttpGetOptions get;
    get.timeout = options.timeout;
    get.maxBodyBytes = 64 * 1024;
    get.caFile = options.caFile;
    // The rule is handed to httpGet instead of being tested here once, since a redirect leads to
    // an address this function never sees.
    get.allowURL = isFetchableUpdateURL;
    auto response = httpGet(link, get);
    if (!response || response->status < 200 || response->status >= 300) return std::nullopt;
    return HostUpdateInfo::parse(response->body);
}

std::optional<HostUpdateInfo> checkForUpdate(std::string_view link, std::string_view currentVersion,
                                             const UpdateFetchOptions& options) {
    auto info = fetchUpdateInfo(link, options);
    // An equal or older version gives the same empty result as a failed fetch, so callers cannot
    // tell the two apart.
    if (!info || !info->isNewer(currentVersion)) return std::nullopt;
    return info;
}

} // namespace vx
