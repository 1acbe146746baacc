#include "VXLink/VXServiceResolver.h"

namespace vx {

VXServiceResolver VXServiceResolver::unavailable(std::string reason) {
    VXServiceResolver r;
    r.resolve = [reason = std::move(reason)](const std::string&, Done done) {
        done(std::unexpected(reason));
        return TimerClock::Timer();
    };
    return r;
}

VXServiceResolver VXServiceResolver::system() {
    return unavailable("a busca de serviços na rede local não está neste build");
}

} // namespace vx
