#pragma once
// What the menu app needs to offer a newer version: the parsed update description, the
// comparison of dotted version texts, and the one GET that fetches a description.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace vx {

struct HostUpdateInfo {
    /// Trimmed of blanks and tabs; never empty.
    std::string version;
    /// Where the new version can be downloaded: scheme "https", with a host.
    std::string url;

    /// {"version": text, "url": text}; nothing for anything else.
    static std::optional<HostUpdateInfo> parse(ByteSpan json);
    /// Whether `version` is greater than `current`.
    bool isNewer(std::string_view current) const;

    bool operator==(const HostUpdateInfo&) const = default;
};

enum class VersionOrder { ascending, same, descending };

namespace HostVersion {

/// Dotted versions part by part as numbers: "1.10" is after "1.9", "1.9.0" equals "1.9", each
/// part is its leading ASCII digits (0 without any, or when they do not fit 64 bits).
VersionOrder compare(std::string_view a, std::string_view b);

} // namespace HostVersion

/// The scheme (as written) and host of an absolute URL with an authority; nothing when the text
/// is not such a URL (no scheme, no "//", characters a URL cannot hold, an empty host).
struct URLParts {
    std::string scheme;
    /// Without brackets for an IPv6 literal.
    std::string host;
};
std::optional<URLParts> readURL(std::string_view url);

struct UpdateFetchOptions {
    /// A PEM file of certificates to trust instead of the system's.
    std::optional<std::string> caFile;
    std::chrono::milliseconds timeout{30000};
};

/// Whether an update description may be fetched from this address: https, or plain http to a
/// numeric loopback address.
bool isFetchableUpdateURL(std::string_view url);

/// One GET of the description at `link` (redirects under the same rule as the link); nothing
/// when the address is refused, the transfer fails, the status is not 2xx, the body exceeds
/// 64 KiB or is not a valid description.
std::optional<HostUpdateInfo> fetchUpdateInfo(std::string_view link,
                                              const UpdateFetchOptions& options = {});

/// The description at `link` when it offers a version newer than `currentVersion`.
std::optional<HostUpdateInfo> checkForUpdate(std::string_view link, std::string_view currentVersion,
                                             const UpdateFetchOptions& options = {});

} // namespace vx
