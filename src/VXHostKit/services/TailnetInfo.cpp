/*
 * Collects the addresses at which this host can be reached, on the local network and on the
 * tailnet, and renders them as JSON, a summary line or a short list of routes for a QR code. The
 * addresses come from the network interfaces, while the tailscale tool adds the MagicDNS name and
 * its backend state. TailnetMonitor runs the tool on its queue at start, periodically and after
 * network changes, and caches the last parsed status under a lock. current() joins that cached
 * status with the interface addresses it asks for at each call.
 */
#include "VXHostKit/services/TailnetInfo.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/Text.h"
#include "platform/net/NetworkPathMonitor.h"
#include "platform/process/ToolRun.h"

namespace vx {
namespace {

// IPv6 text has at least two colons and dotted IPv4 has none, so one character decides.
bool isIPv4Text(const std::string& address) {
    return address.find(':') == std::string::npos;
}

// The first IPv4 address of the list, else its first address; nothing for an empty list.
const std::string* preferredAddress(const std::vector<std::string>& list) {
    for (const auto& a : list)
        if (isIPv4Text(a)) return &a;
    return list.empty() ? nullptr : &list.front();
}

// One item that is not text voids the whole list: ["a", 5] gives an empty list, not ["a"].
std::vector<std::string> textArray(const nlohmann::json& json, const char* key) {
    std::vector<std::string> result;
    auto it = json.find(key);
    if (it == json.end() || !it->is_array()) return result;
    for (const auto& item : *it) {
        if (!item.is_string()) return {};
        result.push_back(item.get<std::string>());
    }
    return result;
}

std::optional<std::string> textValue(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

// Absent values leave their key out instead of writing null, and fromJSON() reads a missing key
// back as absent.
nlohmann::json HostRoutes::json() const {
    nlohmann::json object{{"lan", lan}, {"tailnet", tailnet}};
    if (magicDNS) object["magic_dns"] = *magicDNS;
    if (tailscaleState) object["tailscale"] = *tailscaleState;
    return object;
}

HostRoutes HostRoutes::fromJSON(const nlohmann::json& json) {
    HostRoutes routes;
    if (!json.is_object()) return routes;
    routes.lan = textArray(json, "lan");
    routes.tailnet = textArray(json, "tailnet");
    routes.magicDNS = textValue(json, "magic_dns");
    routes.tailscaleState = textValue(json, "tailscale");
    return routes;
}

std::string HostRoutes::summary() const {
    std::string line;
    if (!lan.empty()) line = "Rede local " + lan.front() + " · ";
    if (magicDNS) return line + "Tailnet " + *magicDNS;
    if (tailnet.empty()) return line + "fora da tailnet";
    // The empty list has returned above, so preferredAddress() cannot give null here.
    return line + "Tailnet " + *preferredAddress(tailnet);
}

// The order of the candidates is their priority: when maxQRRoutes is reached, the later ones are
// left out. Candidates that are too long or repeated are skipped before the count, so they take no
// place from the others.
std::vector<std::string> HostRoutes::qrRoutes(const std::optional<std::string>& bonjourName) const {
    std::vector<std::string> candidates;
    if (bonjourName) {
        const auto name = text::trimWhiteSpaceAndNewlines(*bonjourName);
        if (!name.empty()) candidates.push_back("bonjour:" + std::string(name));
    }
    std::vector<std::string> v4;
    std::copy_if(lan.begin(), lan.end(), std::back_inserter(v4), isIPv4Text);
    // IPv6 LAN addresses are used only when there is no IPv4 one: a list of one IPv6 and three
    // IPv4 addresses yields the first two IPv4.
    const auto& lanPick = v4.empty() ? lan : v4;
    for (size_t i = 0; i < lanPick.size() && i < 2; ++i)
        candidates.push_back(lanPick[i]);
    if (magicDNS) candidates.push_back(*magicDNS);
    if (const auto* address = preferredAddress(tailnet)) candidates.push_back(*address);

    std::vector<std::string> routes;
    for (auto& c : candidates) {
        // Skipped whole, as a shortened address or name would lead elsewhere; a length of exactly
        // maxRouteBytes is already too long.
        if (c.size() >= maxRouteBytes) continue;
        if (std::find(routes.begin(), routes.end(), c) != routes.end()) continue;
        routes.push_back(std::move(c));
        if (routes.size() == maxQRRoutes) break;
    }
    return routes;
}

namespace TailnetInfo {

const std::vector<std::string>& cliPaths() {
    static const std::vector<std::string> paths = {"/usr/bin/tailscale", "/usr/local/bin/tailscale",
                                                   "/usr/sbin/tailscale"};
    return paths;
}

std::optional<Bytes> runCLI(const std::vector<std::string>& paths,
                            std::chrono::milliseconds timeout) {
    // Only the first installed tool is tried, even when it then fails.
    auto path = firstExecutable(paths);
    if (!path) return std::nullopt;
    auto run = runTool(*path, {"status", "--json"}, ToolRunOptions{timeout, true});
    // A failing exit status discards the output, even if the tool printed some.
    if (!run || run->exitStatus != 0) return std::nullopt;
    return std::move(run->output);
}

std::optional<CLIStatus> parseStatus(ByteSpan bytes) {
    // The last argument turns exceptions off: malformed input gives a discarded value, tested
    // below.
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    CLIStatus status;
    if (auto self = json.find("Self"); self != json.end() && self->is_object()) {
        if (auto name = textValue(*self, "DNSName")) {
            std::string_view trimmed = text::trimWhiteSpace(*name);
            // Drops the root dot of a fully qualified name: "box.example." becomes "box.example",
            // and a lone "." leaves the name unset.
            if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
            if (!trimmed.empty()) status.dnsName = std::string(trimmed);
        }
        status.ips = textArray(*self, "TailscaleIPs");
    }
    status.backendState = textValue(json, "BackendState");
    return status;
}

HostRoutes routes(const std::vector<VXInterfaceAddress>& interfaces,
                  const std::optional<CLIStatus>& cli) {
    HostRoutes result;
    for (const auto& a : VXTailnet::addresses(interfaces))
        result.tailnet.push_back(a.address);
    auto lan = VXTailnet::lanAddresses(interfaces);
    // Puts IPv4 first and otherwise keeps the order, so the front address that summary() shows is
    // IPv4 whenever there is one.
    std::stable_partition(lan.begin(), lan.end(),
                          [](const VXInterfaceAddress& a) { return a.isIPv4(); });
    for (const auto& a : lan)
        result.lan.push_back(a.address);
    if (cli) {
        // A name is only offered while this host really is on the tailnet: with the client
        // stopped the tool may still know the name, but nothing answers there.
        if (!result.tailnet.empty()) result.magicDNS = cli->dnsName;
        result.tailscaleState = cli->backendState;
    }
    return result;
}

} // namespace TailnetInfo

std::shared_ptr<TailnetMonitor> TailnetMonitor::create(double refreshSeconds, Options options) {
    return std::shared_ptr<TailnetMonitor>(new TailnetMonitor(refreshSeconds, std::move(options)));
}

// The system clock is built on queue_, so queue_ must be declared before clock_. Minus infinity in
// lastRun_ lets the first unforced refresh through.
TailnetMonitor::TailnetMonitor(double refreshSeconds, Options options)
    : refreshSeconds_(refreshSeconds), cliPaths_(std::move(options.cliPaths)),
      watchPath_(options.watchPath), queue_("vx.tailnet"),
      clock_(options.clock ? std::move(options.clock) : TimerClock::system(queue_)),
      lastRun_(-std::numeric_limits<double>::infinity()) {}

TailnetMonitor::~TailnetMonitor() {
    // The queue stops first, so that no handler runs while the path monitor and the timers go.
    queue_.stop();
    timer_.cancel();
}

void TailnetMonitor::start() {
    {
        std::lock_guard guard(lock_);
        if (started_) return;
        started_ = true;
    }
    // Handlers hold the monitor weakly: a strong pointer in the repeating timer, which the monitor
    // itself owns, would keep it alive for good.
    std::weak_ptr<TailnetMonitor> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->watchPath_) {
            std::string error;
            self->path_ = NetworkPathMonitor::open(self->queue_, &error);
            if (self->path_) {
                self->path_->start([weak] {
                    if (auto s = weak.lock()) s->pathChanged();
                });
            } else {
                std::fprintf(stderr,
                             "aviso: sem aviso de mudanças de rede (%s); a tailnet é lida a "
                             "cada %.0f s\n",
                             error.c_str(), self->refreshSeconds_);
            }
        }
        const auto period = std::chrono::microseconds(int64_t(self->refreshSeconds_ * 1e6));
        self->timer_.cancel();
        self->timer_ = self->clock_->every(period, [weak] {
            if (auto s = weak.lock()) s->refresh(false);
        });
        self->refresh(false);
    });
}

void TailnetMonitor::pathChanged() {
    std::weak_ptr<TailnetMonitor> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Each change gets a run of its own: two changes 1 s apart make two runs.
        self->clock_->after(pathDelay, [weak] {
            if (auto s = weak.lock()) s->refresh(true);
        });
    });
}

// An unforced refresh is skipped when the last run is too recent. With a 60 s period the limit is
// 54 s, so a tick that comes slightly early still runs, while after a forced run at 40 s the tick
// at 60 s is skipped and the one at 120 s runs.
void TailnetMonitor::refresh(bool force) {
    const double now = double(clock_->nowUs()) / 1e6;
    {
        std::lock_guard guard(lock_);
        if (!force && now - lastRun_ < 0.9 * refreshSeconds_) return;
        // Set before the tool runs, so a failed run counts too and is not repeated before a later
        // tick or a network change.
        lastRun_ = now;
    }
    // The tool runs without the lock, so current() need not wait for it. A failed run leaves
    // `status` empty and replaces the earlier one, which withdraws the MagicDNS name.
    std::optional<TailnetInfo::CLIStatus> status;
    if (auto output = TailnetInfo::runCLI(cliPaths_, cliTimeout))
        status = TailnetInfo::parseStatus(*output);
    {
        std::lock_guard guard(lock_);
        cli_ = std::move(status);
        ranOnce_ = true;
    }
    ranOnceChanged_.notify_all();
}

HostRoutes TailnetMonitor::current() const {
    std::optional<TailnetInfo::CLIStatus> cli;
    {
        std::lock_guard guard(lock_);
        cli = cli_;
    }
    return TailnetInfo::routes(VXTailnet::interfaceAddresses(), cli);
}

// Waits for the first run to end, whether or not it succeeded. After a timeout the answer still
// has the interface addresses, only without what the tool would add.
HostRoutes TailnetMonitor::waitFirst(std::chrono::milliseconds timeout) const {
    {
        std::unique_lock guard(lock_);
        ranOnceChanged_.wait_for(guard, timeout, [this] { return ranOnce_; });
    }
    return current();
}

} // namespace vx
