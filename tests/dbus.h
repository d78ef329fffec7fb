#pragma once

// The test's own side of the session bus: a connection to call desktops' interfaces through,
// and services that desktop programs call.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// A connection of the test's own to the bus that DBUS_SESSION_BUS_ADDRESS names. What a
// compositor keeps for a client, such as a remote-desktop session, lasts as long as it does.
class BusConnection {
  public:
    BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection();

    // Calls `method` and returns its reply; throws std::runtime_error with the bus's message if
    // the call fails. `arguments` is a floating tuple, or null for none.
    VariantPtr call(const std::string& service, const std::string& path,
                    const std::string& interface, const std::string& method,
                    GVariant* arguments = nullptr);

    // Takes `name` on the bus for this connection; throws std::runtime_error if it cannot.
    void own_name(const std::string& name);

    GDBusConnection* get() const { return connection_; }

  private:
    GDBusConnection* connection_;
};

// A service on a connection of its own, on a thread of its own: it serves the one interface
// that `interface_xml` describes at `path`, keeps the arguments of every call, and answers each
// call with `reply` (a tuple in GVariant text) when told to, or at once if `answer_at_once`. A
// call of a method in `asked` is not kept, and is answered at once with its reply there.
class BusService {
  public:
    BusService(const std::string& name, const std::string& path, const char* interface_xml,
               std::string reply, bool answer_at_once,
               std::map<std::string, std::string> asked = {});
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;
    ~BusService();

    // The arguments of the next call not yet waited for; none if it does not come in time.
    std::optional<VariantPtr> wait_for_call(std::chrono::seconds limit = std::chrono::seconds(60));
    // Answers every call held so far.
    void answer_all();

    // On the service's own thread, for each call.
    void take(GDBusMethodInvocation* invocation, GVariant* arguments);

  private:
    void answer_held();  // with the lock held

    std::string reply_;
    bool answer_at_once_;
    std::map<std::string, std::string> asked_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::optional<BusConnection> connection_;
    guint registration_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<VariantPtr> calls_;
    size_t waited_for_ = 0;
    std::vector<GDBusMethodInvocation*> held_;
};
