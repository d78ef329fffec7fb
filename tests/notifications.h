#pragma once

// A desktop's notification service, as a test needs one: it takes the notifications sent on the
// test's session bus and holds each sender until the test lets it go on.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct Notification {
    std::string app_name;
    std::string summary;
    std::string body;
};

class NotificationService {
  public:
    // Serves org.freedesktop.Notifications on the bus that DBUS_SESSION_BUS_ADDRESS names.
    NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;
    ~NotificationService();

    // The next notification not yet waited for; none if it does not come in time.
    std::optional<Notification> wait_for_notification(
        std::chrono::seconds limit = std::chrono::seconds(60));
    // Answers every notification held so far, so that their senders go on.
    void answer_all();

    // On the service's own thread, for each call of Notify.
    void take(GDBusMethodInvocation* invocation, GVariant* parameters);

  private:
    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Notification> notifications_;
    size_t waited_for_ = 0;
    std::vector<GDBusMethodInvocation*> held_;
};
