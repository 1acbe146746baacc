/*
 * Talks to the screen-saver service over a private libdbus connection. `inhibit` opens and
 * registers the connection, checks that the service's name has an owner, sends Inhibit and hands
 * connection and cookie to the object it returns; a failure before that closes the connection and
 * gives null. The destructor sends UnInhibit with the same cookie on the same connection, then
 * closes it. The small guards below release messages and errors on every return path.
 */
#include "platform/desktop/ScreenSaverInhibition.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>

#include "base/Text.h"

namespace vx {

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

struct Error {
    DBusError e;
    Error() { dbus_error_init(&e); }
    ~Error() { dbus_error_free(&e); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
};

// Owns one reference to a message. Null is allowed, since both making a message and waiting for a
// reply can fail.
struct Message {
    DBusMessage* m;
    explicit Message(DBusMessage* message) : m(message) {}
    ~Message() {
        if (m) dbus_message_unref(m);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
};

// libdbus wants a private connection closed before its last reference is dropped; unref alone does
// not disconnect it.
void closeConnection(DBusConnection* conn) {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// Asks the bus itself, not the service, so the question does not start a service that is merely
// activatable. No reply, an error or a reply of another type counts as no owner.
bool nameHasOwner(DBusConnection* conn, int waitMs) {
    Message call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner"));
    if (!call.m) return false;
    // libdbus takes the address of the string pointer, hence the local variable.
    const char* name = kService;
    if (!dbus_message_append_args(call.m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return false;
    Error error;
    Message reply(dbus_connection_send_with_reply_and_block(conn, call.m, waitMs, &error.e));
    dbus_bool_t owned = false;
    return reply.m &&
           dbus_message_get_args(reply.m, &error.e, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID) &&
           owned;
}

} // namespace

std::unique_ptr<ScreenSaverInhibition>
ScreenSaverInhibition::inhibit(const std::string& busAddress, const std::string& application,
                               const std::string& reason, std::chrono::milliseconds wait) {
    // An autolaunch address would start a bus of our own, which no desktop listens to.
    if (busAddress.empty() || busAddress.find("autolaunch:") != std::string::npos) return nullptr;
    // libdbus aborts the process on a string argument that is not UTF-8.
    if (!text::isValidUtf8(application) || !text::isValidUtf8(reason)) return nullptr;
    // Zero or negative waits become 1 ms, because libdbus reads -1 as its own default time-out.
    // The limit holds per call: with 250, the owner query and Inhibit may take 250 ms each.
    const int waitMs = int(std::max<int64_t>(1, wait.count()));

    Error error;
    DBusConnection* conn = dbus_connection_open_private(busAddress.c_str(), &error.e);
    if (!conn) return nullptr;
    // With this flag on, libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(conn, false);
    // Registering comes first: the bus accepts no other call from a connection that has not said
    // Hello.
    if (!dbus_bus_register(conn, &error.e) || !nameHasOwner(conn, waitMs)) {
        closeConnection(conn);
        return nullptr;
    }

    Message call(dbus_message_new_method_call(kService, kPath, kInterface, "Inhibit"));
    const char* app = application.c_str();
    const char* why = reason.c_str();
    if (!call.m || !dbus_message_append_args(call.m, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &why,
                                             DBUS_TYPE_INVALID)) {
        closeConnection(conn);
        return nullptr;
    }
    Message reply(dbus_connection_send_with_reply_and_block(conn, call.m, waitMs, &error.e));
    dbus_uint32_t cookie = 0;
    if (!reply.m ||
        !dbus_message_get_args(reply.m, &error.e, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
        closeConnection(conn);
        return nullptr;
    }
    // The constructor is private, so `make_unique` cannot reach it. From here the object owns the
    // connection.
    return std::unique_ptr<ScreenSaverInhibition>(new ScreenSaverInhibition(conn, cookie, waitMs));
}

// Waiting for the reply also gets the message written out before the close. The answer itself is
// ignored, and the connection is closed whether or not UnInhibit succeeded.
ScreenSaverInhibition::~ScreenSaverInhibition() {
    Message call(dbus_message_new_method_call(kService, kPath, kInterface, "UnInhibit"));
    dbus_uint32_t cookie = cookie_;
    if (call.m && dbus_message_append_args(call.m, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
        Error error;
        Message reply(dbus_connection_send_with_reply_and_block(conn_, call.m, waitMs_, &error.e));
    }
    closeConnection(conn_);
}

std::string ScreenSaverInhibition::environmentBus() {
    const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return value ? value : "";
}

} // namespace vx
