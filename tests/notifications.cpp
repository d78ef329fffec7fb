// A notification service on the test's session bus, served on a thread of its own.
#include "notifications.h"

#include <stdexcept>

namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";

// The part of the desktop notifications interface that senders call.
constexpr const char* interface_xml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer service) {
    static_cast<NotificationService*>(service)->take(invocation, parameters);
}

const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

[[noreturn]] void fail(const std::string& what, GError* error) {
    std::string message = what + ": " + (error != nullptr ? error->message : "refused");
    g_clear_error(&error);
    throw std::runtime_error(message);
}

// Asks the bus for `name` on `connection`; true once it is the connection's own.
bool request_name(GDBusConnection* connection, const char* name, GError** error) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr) {
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

}  // namespace

NotificationService::NotificationService()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // Calls are dispatched in the context that is the thread's default while the object is
    // registered: the service's own, run by its thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    connection_ =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    GDBusNodeInfo* node =
        connection_ != nullptr ? g_dbus_node_info_new_for_xml(interface_xml, &error) : nullptr;
    if (node != nullptr) {
        registration_ = g_dbus_connection_register_object(
            connection_, object_path, node->interfaces[0], &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
    }
    g_main_context_pop_thread_default(context_);
    if (registration_ == 0 || !request_name(connection_, service_name, &error)) {
        if (connection_ != nullptr) {
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        fail("cannot serve notifications", error);
    }
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

NotificationService::~NotificationService() {
    answer_all();
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void NotificationService::take(GDBusMethodInvocation* invocation, GVariant* parameters) {
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, nullptr, &summary, &body,
                  nullptr, nullptr, nullptr);
    std::lock_guard lock(mutex_);
    notifications_.push_back({app_name, summary, body});
    held_.push_back(invocation);
    arrived_.notify_all();
}

std::optional<Notification> NotificationService::wait_for_notification(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [this] { return notifications_.size() > waited_for_; })) {
        return std::nullopt;
    }
    return notifications_[waited_for_++];
}

void NotificationService::answer_all() {
    std::lock_guard lock(mutex_);
    for (GDBusMethodInvocation* invocation : held_) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }
    held_.clear();
}
