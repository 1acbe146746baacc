/*
 * Keeps the IsEnabled property of org.a11y.Status true while an object lives, over a private
 * libdbus connection. enable opens and registers the connection, reads the present value, writes
 * true, then hands the connection and the earlier value to the object; if a step fails, an opened
 * connection is closed and the result is null. The destructor writes false only when the value was
 * false before, then closes that same connection. Both property helpers block the calling thread
 * while they wait for the reply.
 */
#include "platform/accessibility/AccessibilityEnabled.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <optional>

namespace vx {

namespace {

constexpr const char* kService = "org.a11y.Bus";
constexpr const char* kPath = "/org/a11y/bus";
constexpr const char* kInterface = "org.a11y.Status";
constexpr const char* kProperty = "IsEnabled";

struct Error {
    DBusError e;
    Error() { dbus_error_init(&e); }
    ~Error() { dbus_error_free(&e); }
};

// Owns one reference to a message. Null is allowed, since a failed allocation or a call that got
// no good reply leaves nothing to release.
struct Message {
    DBusMessage* m;
    explicit Message(DBusMessage* message) : m(message) {}
    ~Message() {
        if (m) dbus_message_unref(m);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
};

// libdbus wants a private connection closed before its last reference is dropped, so the order
// matters.
void closeConnection(DBusConnection* conn) {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// An empty result means unknown, not off: no reply, an error or a value of another type must not
// pass for false.
std::optional<bool> readEnabled(DBusConnection* conn, int waitMs) {
    Message call(
        dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get"));
    const char* iface = kInterface;
    const char* prop = kProperty;
    if (!call.m || !dbus_message_append_args(call.m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING,
                                             &prop, DBUS_TYPE_INVALID))
        return std::nullopt;
    Error error;
    Message reply(dbus_connection_send_with_reply_and_block(conn, call.m, waitMs, &error.e));
    if (!reply.m) return std::nullopt;
    DBusMessageIter it, variant;
    if (!dbus_message_iter_init(reply.m, &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    // Get wraps the property in a variant, so the boolean sits one level down.
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return std::nullopt;
    dbus_bool_t value = false;
    dbus_message_iter_get_basic(&variant, &value);
    return value != 0;
}

bool writeEnabled(DBusConnection* conn, bool enabled, int waitMs) {
    Message call(
        dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Set"));
    if (!call.m) return false;
    DBusMessageIter it, variant;
    dbus_message_iter_init_append(call.m, &it);
    const char* iface = kInterface;
    const char* prop = kProperty;
    dbus_bool_t value = enabled;
    if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface) ||
        !dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop) ||
        !dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING,
                                          &variant))
        return false;
    if (!dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value)) {
        dbus_message_iter_abandon_container(&it, &variant);
        return false;
    }
    if (!dbus_message_iter_close_container(&it, &variant)) return false;
    Error error;
    Message reply(dbus_connection_send_with_reply_and_block(conn, call.m, waitMs, &error.e));
    // Set returns no value, so the type of the reply alone tells success.
    return reply.m && dbus_message_get_type(reply.m) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

} // namespace

std::unique_ptr<AccessibilityEnabled> AccessibilityEnabled::enable(const std::string& busAddress,
                                                                   std::chrono::milliseconds wait) {
    // An autolaunch address would start a bus of our own, which no toolkit listens to.
    if (busAddress.empty() || busAddress.find("autolaunch:") != std::string::npos) return nullptr;
    // Limits each blocking property call, not their sum: the read and the write may each take this
    // long. Zero or less becomes 1 ms, and 90 s becomes 60000.
    const int waitMs = int(std::clamp<int64_t>(wait.count(), 1, 60'000));
    Error error;
    DBusConnection* conn = dbus_connection_open_private(busAddress.c_str(), &error.e);
    if (!conn) return nullptr;
    dbus_connection_set_exit_on_disconnect(conn, false);
    if (!dbus_bus_register(conn, &error.e)) {
        closeConnection(conn);
        return nullptr;
    }
    // Must come before the write, which would overwrite the value to put back.
    auto previous = readEnabled(conn, waitMs);
    if (!previous || !writeEnabled(conn, true, waitMs)) {
        closeConnection(conn);
        return nullptr;
    }
    return std::unique_ptr<AccessibilityEnabled>(new AccessibilityEnabled(conn, *previous, waitMs));
}

AccessibilityEnabled::~AccessibilityEnabled() {
    // Can block for up to waitMs_; the result is ignored, as nobody is left to receive it.
    if (!previous_) writeEnabled(conn_, false, waitMs_);
    closeConnection(conn_);
}

} // namespace vx
