/*
 * Reads the TLS exporter from a connection or a flow under one shared label, so a credential made
 * through either overload matches the other.
 */
#include "VXLink/VXQuicExporter.h"

#include "VXWire/session/VXLabels.h"

namespace vx::VXQuic {

namespace {
ByteSpan label() {
    return {reinterpret_cast<const uint8_t*>(VXLabels::tlsExporter.data()),
            VXLabels::tlsExporter.size()};
}
} // namespace

std::optional<std::array<uint8_t, 32>> exporter(const QuicConnection& connection) {
    return connection.exporter(label());
}

std::optional<std::array<uint8_t, 32>> exporter(const QuicFlow& flow) {
    return flow.exporter(label());
}

} // namespace vx::VXQuic
