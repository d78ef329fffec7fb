#pragma once

// A desktop's notification service, as a test needs one: it takes the notifications sent on the
// test's session bus and holds each sender until the test lets it go on.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dbus.h"

struct Notification {
    std::string app_name;
    std::string summary;
    std::string body;
};

class NotificationService {
  public:
    // Serves org.freedesktop.Notifications on the bus that DBUS_SESSION_BUS_ADDRESS names: one
    // that lists `capabilities` when asked what it does, or without them one that serves Notify
    // alone, which fails the question.
    explicit NotificationService(
        const std::optional<std::vector<std::string>>& capabilities = std::nullopt);

    // The next notification not yet waited for; none if it does not come in time.
    std::optional<Notification> wait_for_notification(
        std::chrono::seconds limit = std::chrono::seconds(60));
    // Answers every notification held so far, so that their senders go on.
    void answer_all() { service_.answer_all(); }

  private:
    BusService service_;
};
