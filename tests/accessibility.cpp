// A screen reader's view of a program: its application, frames, states and buttons, as AT-SPI
// reports them.
#include "accessibility.h"

#include <stdexcept>

// Takes over a reference the caller already owns and adds none, so a borrowed pointer needs
// g_object_ref first, as in find_role. Null is allowed, as unique_ptr does not call its deleter
// for it.
Accessible held(AtspiAccessible* accessible) {
    return {accessible, g_object_unref};
}

namespace {

using Message = std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)>;

// The text in a reply that holds one variant, as Properties.Get sends; "" for any other reply.
std::string text_in(DBusMessage* reply) {
    DBusMessageIter iter;
    DBusMessageIter variant;
    if (reply == nullptr || !dbus_message_iter_init(reply, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
        return "";
    }
    dbus_message_iter_recurse(&iter, &variant);
    // dbus_message_iter_get_basic writes whatever type the iterator is at, so anything but a
    // string is turned away before a char pointer is given to it.
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING) {
        return "";
    }
    const char* text = nullptr;
    dbus_message_iter_get_basic(&variant, &text);
    // The pointer leads into the reply's own memory; the returned std::string copies the text
    // before name_of frees the message.
    return text;
}

}  // namespace

// Not atspi_accessible_get_name: it frees the name it holds, asks for it, and dispatches what
// came in meanwhile before it stores the answer. When that is the application's cache, whose
// handler stores the name too, that copy is overwritten and lost. Asked here, nothing is
// dispatched and nothing libatspi holds is touched.
std::string name_of(AtspiAccessible* accessible) {
    AtspiObject* object = ATSPI_OBJECT(accessible);
    if (object->app == nullptr) {  // its program has gone
        return "";
    }
    Message call(dbus_message_new_method_call(object->app->bus_name, object->path,
                                              DBUS_INTERFACE_PROPERTIES, "Get"),
                 dbus_message_unref);
    const char* interface = "org.a11y.atspi.Accessible";
    const char* property = "Name";
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    DBusError error = DBUS_ERROR_INIT;
    // Blocks until the answer, an error or the default timeout. A failure gives a null reply,
    // which text_in turns into "", so callers cannot tell it from an empty name.
    Message reply(dbus_connection_send_with_reply_and_block(object->app->bus, call.get(),
                                                            DBUS_TIMEOUT_USE_DEFAULT, &error),
                  dbus_message_unref);
    dbus_error_free(&error);
    return text_in(reply.get());
}

bool has_state(AtspiAccessible* accessible, AtspiStateType state) {
    // libatspi could otherwise answer from states it has cached, and a test polling for a change
    // might go on seeing the old one.
    atspi_accessible_clear_cache(accessible);
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    bool found = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return found;
}

// Looks at the node itself, then recurses into its children in order and passes the first match up
// unchanged. The role is compared first, so the name, a blocking bus call, is asked for just where
// the role fits.
Accessible find_role(AtspiAccessible* accessible, AtspiRole role, const std::string& name) {
    if (atspi_accessible_get_role(accessible, nullptr) == role &&
        (name.empty() || name_of(accessible) == name)) {
        // The result needs a reference of its own: in a recursive call, the parent's `child` drops
        // its reference on return.
        return held(ATSPI_ACCESSIBLE(g_object_ref(accessible)));
    }
    int count = atspi_accessible_get_child_count(accessible, nullptr);
    for (int i = 0; i < count; ++i) {
        Accessible child = held(atspi_accessible_get_child_at_index(accessible, i, nullptr));
        if (child != nullptr) {
            if (Accessible found = find_role(child.get(), role, name)) {
                return found;
            }
        }
    }
    return held(nullptr);
}

// Looks through the desktop's children, which are the applications. A program not registered yet
// gives null, so a caller waiting for a start has to poll.
Accessible find_application(pid_t pid) {
    Accessible desktop = held(atspi_get_desktop(0));
    int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int i = 0; i < count; ++i) {
        Accessible app = held(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
        if (app != nullptr && atspi_accessible_get_process_id(app.get(), nullptr) == guint(pid)) {
            return app;
        }
    }
    return held(nullptr);
}

std::vector<std::string> labelled_by(AtspiAccessible* accessible) {
    std::vector<std::string> names;
    GArray* relations = atspi_accessible_get_relation_set(accessible, nullptr);
    for (guint i = 0; relations != nullptr && i < relations->len; ++i) {
        AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
        if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
            for (int t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
                names.push_back(name_of(held(atspi_relation_get_target(relation, t)).get()));
            }
        }
        // g_array_free releases the array of pointers but not the relations they lead to, so these
        // are let go here, matching or not.
        g_object_unref(relation);
    }
    if (relations != nullptr) {
        g_array_free(relations, TRUE);
    }
    return names;
}

std::optional<AccessibleFrame> find_frame(pid_t pid, const std::string& title) {
    Accessible app = find_application(pid);
    if (app == nullptr) {
        return std::nullopt;
    }
    // Drops what is cached of the application, so that repeated calls can notice a window come or
    // change.
    atspi_accessible_clear_cache(app.get());
    Accessible frame = find_role(app.get(), ATSPI_ROLE_FRAME, title);
    if (frame == nullptr) {
        return std::nullopt;
    }
    // An empty title matches any frame and comes back empty here. The size stays 0 by 0 if no
    // extents can be had.
    AccessibleFrame found{name_of(app.get()),
                          title,
                          has_state(frame.get(), ATSPI_STATE_SHOWING),
                          has_state(frame.get(), ATSPI_STATE_ACTIVE),
                          0,
                          0};
    // The window's own area is what it holds: where the compositor draws no frame, GTK draws
    // the title bar and shadow itself, beside it in the frame.
    Accessible content = held(nullptr);
    // Keeps the first child with the filler role and resets the others, so `content` ends null if
    // there is none and the frame is measured instead. With a title bar at 0 and a filler at 1,
    // the first is reset and the second ends the loop.
    for (int i = 0; i < atspi_accessible_get_child_count(frame.get(), nullptr) && !content; ++i) {
        content = held(atspi_accessible_get_child_at_index(frame.get(), i, nullptr));
        if (content != nullptr &&
            atspi_accessible_get_role(content.get(), nullptr) != ATSPI_ROLE_FILLER) {
            content.reset();
        }
    }
    AtspiComponent* component =
        atspi_accessible_get_component_iface(content != nullptr ? content.get() : frame.get());
    if (component != nullptr) {
        AtspiRect* extents =
            atspi_component_get_extents(component, ATSPI_COORD_TYPE_WINDOW, nullptr);
        if (extents != nullptr) {
            found.width = extents->width;
            found.height = extents->height;
            g_free(extents);
        }
        g_object_unref(component);
    }
    return found;
}

// Walks from application to frame to button, a null at one step carrying through to the next.
// False also means that the button has no action called "click", or that doing it failed.
bool click_button(pid_t pid, const std::string& title, const std::string& name) {
    Accessible app = find_application(pid);
    Accessible frame =
        app != nullptr ? find_role(app.get(), ATSPI_ROLE_FRAME, title) : held(nullptr);
    Accessible button =
        frame != nullptr ? find_role(frame.get(), ATSPI_ROLE_PUSH_BUTTON, name) : held(nullptr);
    AtspiAction* action =
        button != nullptr ? atspi_accessible_get_action_iface(button.get()) : nullptr;
    if (action == nullptr) {
        return false;
    }
    bool clicked = false;
    for (int i = 0; i < atspi_action_get_n_actions(action, nullptr) && !clicked; ++i) {
        gchar* action_name = atspi_action_get_action_name(action, i, nullptr);
        if (action_name != nullptr && std::string(action_name) == "click") {
            clicked = atspi_action_do_action(action, i, nullptr);
        }
        g_free(action_name);
    }
    g_object_unref(action);
    return clicked;
}

ScreenReader::ScreenReader() {
    // atspi_init also returns nonzero when AT-SPI is already initialized in the process, so a
    // second ScreenReader cannot be made while one lives.
    if (atspi_init() != 0) {
        throw std::runtime_error("cannot start AT-SPI");
    }
}

ScreenReader::~ScreenReader() {
    atspi_exit();
}
