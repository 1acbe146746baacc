#pragma once
// A semantic node read from the desktop's accessibility tree. Each attribute is read once, when
// the walk first asks for it, and kept: every read is a round trip to the application.
//
// Made, read and acted on only on the thread that reads the accessibility tree.

#include <memory>
#include <optional>
#include <string>

#include "VXHostKit/services/SemanticTreeBuilder.h"
#include "platform/accessibility/AccessibleElement.h"

namespace vx {

class AXNode final : public SemanticNode {
public:
    explicit AXNode(AccessibleElement element) : element_(std::move(element)) {}

    /// The focused window of the front application; null when there is none, its application
    /// exposes no tree, or the desktop has no accessibility service (said once on standard
    /// error, with "aviso:").
    static std::shared_ptr<AXNode> focusedWindow();

    std::string axRole() const override;
    std::optional<std::string> axSubrole() const override;
    std::optional<std::string> title() const override;
    std::optional<SemanticRect> frame() const override;
    bool enabled() const override;
    bool focused() const override;
    bool selected() const override;
    size_t childCount() const override;
    std::shared_ptr<SemanticNode> child(size_t index) const override;

    bool press() override;
    bool focus() override;

private:
    const AccessibleStates& states() const;

    AccessibleElement element_;
    mutable std::optional<std::string> role_;
    mutable std::optional<std::optional<std::string>> subrole_;
    mutable std::optional<std::optional<std::string>> title_;
    mutable std::optional<AccessibleStates> states_;
};

} // namespace vx
