// Calls to the session bus, and services on it, for the test process.
#include "dbus.h"

#include <stdexcept>

namespace {

// Takes over `error` and frees it, so its text is copied into the message first. A null error
// still gives a full message, such as "cannot serve X: refused".
[[noreturn]] void fail(const std::string& what, GError* error) {
    std::string message = what + ": " + (error != nullptr ? error->message : "refused");
    g_clear_error(&error);
    throw std::runtime_error(message);
}

// Runs on the service's thread, as the object is registered in that thread's context. `service` is
// the `this` that the constructor passed along with the vtable.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* arguments, GDBusMethodInvocation* invocation, gpointer service) {
    static_cast<BusService*>(service)->take(invocation, arguments);
}

const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

BusConnection::BusConnection() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) {
        throw std::runtime_error("no session bus");
    }
    GError* error = nullptr;
    // A connection of its own, not the process's shared one, so that closing it ends just what the
    // bus keeps for this object.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
        fail("cannot reach the session bus", error);
    }
}

BusConnection::~BusConnection() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

VariantPtr BusConnection::call(const std::string& service, const std::string& path,
                               const std::string& interface, const std::string& method,
                               GVariant* arguments) {
    GError* error = nullptr;
    // Waits for at most 10 seconds (10'000 ms). The call takes over a floating `arguments`, so
    // callers must not release it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, service.c_str(), path.c_str(), interface.c_str(), method.c_str(), arguments,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) {
        fail(interface + "." + method, error);
    }
    return {reply, g_variant_unref};
}

void BusConnection::own_name(const std::string& name) {
    VariantPtr reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "RequestName", g_variant_new("(su)", name.c_str(), 0u));
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    // With flags 0, a name that another connection holds puts this one in its queue and gives 2,
    // which counts as failure here too.
    if (result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        throw std::runtime_error("cannot own " + name + " on the session bus");
    }
}

BusService::BusService(const std::string& name, const std::string& path, const char* interface_xml,
                       std::string reply, bool answer_at_once,
                       std::map<std::string, std::string> asked)
    : reply_(std::move(reply)),
      answer_at_once_(answer_at_once),
      asked_(std::move(asked)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
    // Calls are dispatched in the context that is the thread's default while the connection is
    // made and the object registered: the service's own, run by its thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    try {
        connection_.emplace();
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, &error);
        if (node != nullptr) {
            // The object is registered before the name is requested, so whoever sees the name on
            // the bus finds the object there. If the XML does not parse, the id stays 0 and is
            // reported below, once the context is popped.
            registration_ = g_dbus_connection_register_object(connection_->get(), path.c_str(),
                                                              node->interfaces[0], &vtable, this,
                                                              nullptr, &error);
            g_dbus_node_info_unref(node);
        }
    } catch (...) {
        g_main_context_pop_thread_default(context_);
        throw;
    }
    g_main_context_pop_thread_default(context_);
    if (registration_ == 0) {
        fail("cannot serve " + name, error);
    }
    connection_->own_name(name);
    // Calls that arrive before the loop runs wait in the context, so a client may be started as
    // soon as the constructor returns.
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

// Held calls are answered first, so that no caller is left waiting. The thread is joined before
// the object, connection and context it uses are released.
BusService::~BusService() {
    answer_all();
    g_main_loop_quit(loop_);
    thread_.join();
    if (connection_) {
        g_dbus_connection_unregister_object(connection_->get(), registration_);
    }
    connection_.reset();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void BusService::take(GDBusMethodInvocation* invocation, GVariant* arguments) {
    // Read without the lock, as `asked_` does not change after construction.
    auto asked = asked_.find(g_dbus_method_invocation_get_method_name(invocation));
    if (asked != asked_.end()) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new_parsed(asked->second.c_str()));
        return;
    }
    std::lock_guard lock(mutex_);
    // GDBus lends the arguments for the length of the handler, so a reference is taken to keep
    // them. The invocation is the handler's own until it is answered.
    calls_.emplace_back(g_variant_ref(arguments), g_variant_unref);
    held_.push_back(invocation);
    if (answer_at_once_) {
        answer_held();
    }
    arrived_.notify_all();
}

std::optional<VariantPtr> BusService::wait_for_call(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // `calls_` never shrinks, and `waited_for_` is the index of the next call to hand out. With
    // two calls kept and one handed out, this returns `calls_[1]` at once, and the next wait needs
    // a third. A timeout leaves the index as it was.
    if (!arrived_.wait_for(lock, limit, [this] { return calls_.size() > waited_for_; })) {
        return std::nullopt;
    }
    GVariant* arguments = calls_[waited_for_++].get();
    // A second reference, so the caller's arguments may outlive the service.
    return VariantPtr(g_variant_ref(arguments), g_variant_unref);
}

void BusService::answer_all() {
    std::lock_guard lock(mutex_);
    answer_held();
}

// Each answer uses up its invocation, so the list is cleared to keep any from being answered
// twice. The reply is parsed anew for each, as the answer takes over the floating value.
void BusService::answer_held() {
    for (GDBusMethodInvocation* invocation : held_) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed(reply_.c_str()));
    }
    held_.clear();
}
