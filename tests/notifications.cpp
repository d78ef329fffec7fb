// A notification service on the test's session bus.
#include "notifications.h"

namespace {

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

}  // namespace

// The reply must fit the interface's one out argument, a "u"; the comma in "(uint32 1,)" makes it
// a tuple of one.
NotificationService::NotificationService()
    : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", interface_xml,
               "(uint32 1,)", false) {}

std::optional<Notification> NotificationService::wait_for_notification(std::chrono::seconds limit) {
    std::optional<VariantPtr> call = service_.wait_for_call(limit);
    if (!call) {
        return std::nullopt;
    }
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // The format follows the eight "in" arguments in order, and a nullptr skips one. Each "&s"
    // lends a pointer into the call's variant instead of a copy, so `call` must live until the
    // strings of the Notification have been made from them.
    g_variant_get(call->get(), "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, nullptr, &summary,
                  &body, nullptr, nullptr, nullptr);
    return Notification{app_name, summary, body};
}
