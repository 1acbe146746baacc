#pragma once
// Which application is in front, as the window class of the active window ("XTerm", "Code"):
// the refinement layer favours text applications. Asked on every refinement tick, so an answer
// must cost no round trip to the display server.

#include <optional>
#include <string>

namespace vx {

class FrontmostApplication {
public:
    virtual ~FrontmostApplication() = default;
    /// The class of the active window; nothing when no window is active or it has no class.
    virtual std::optional<std::string> windowClass() = 0;
};

} // namespace vx
