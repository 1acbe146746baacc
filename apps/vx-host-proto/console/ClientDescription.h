#pragma once
// Who the connected client is, as one piece of an operator's console line.

#include <optional>
#include <string>

#include "VXLink/VXPeerIdentity.h"

namespace vx {

/// "token de laboratório (local)", "Ana's iPad (ABCD-0123-4567)", "pedido de pareamento"; a
/// client without an identity (the lab TCP transport) is "token de laboratório (TCP)".
std::string describeClient(const std::optional<VXPeerIdentity>& identity);

} // namespace vx
