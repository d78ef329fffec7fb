// A notification service on the test's session bus.
#include "notifications.h"

namespace {

// The methods of the desktop notifications interface that senders call.
constexpr const char* notify_xml = R"(
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>)";
constexpr const char* capabilities_xml = R"(
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>)";

// Without `answers_capabilities` the method is missing from the interface itself, so asking for it
// is an error, not an empty list.
std::string interface_xml(bool answers_capabilities) {
    return std::string(R"(<node><interface name="org.freedesktop.Notifications">)") + notify_xml +
           (answers_capabilities ? capabilities_xml : "") + "</interface></node>";
}

// The answers to the questions asked, in GVariant text; the capabilities, plain words, need no
// escapes.
std::map<std::string, std::string> answers(
    const std::optional<std::vector<std::string>>& capabilities) {
    // No list and an empty list differ: the first gives no answer at all, the second gives `(@as
    // [],)`.
    if (!capabilities) {
        return {};
    }
    std::string listed;
    for (const std::string& capability : *capabilities) {
        // "body" and "actions" become `'body', 'actions'`.
        listed += (listed.empty() ? "'" : ", '") + capability + "'";
    }
    // `@as` gives the type, which GVariant cannot infer from an empty `[]`; the comma before the
    // parenthesis makes it a tuple of one.
    return {{"GetCapabilities", "(@as [" + listed + "],)"}};
}

}  // namespace

// `(uint32 1,)` fits the single `u` that Notify returns. The temporary XML string lives until the
// constructor of `service_` has returned.
NotificationService::NotificationService(
    const std::optional<std::vector<std::string>>& capabilities)
    : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
               interface_xml(capabilities.has_value()).c_str(), "(uint32 1,)", false,
               answers(capabilities)) {}

std::optional<Notification> NotificationService::wait_for_notification(std::chrono::seconds limit) {
    std::optional<VariantPtr> call = service_.wait_for_call(limit);
    if (!call) {
        return std::nullopt;
    }
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // The format must match Notify's arguments in order and type. `&s` borrows the text from the
    // variant, and a null pointer skips an argument.
    g_variant_get(call->get(), "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, nullptr, &summary,
                  &body, nullptr, nullptr, nullptr);
    // Copies the borrowed strings while `call` still holds the variant.
    return Notification{app_name, summary, body};
}
