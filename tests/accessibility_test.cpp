// What a screen reader finds of the launcher through AT-SPI, on a private session bus.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness.h"

namespace {

using Accessible = std::unique_ptr<AtspiAccessible, decltype(&g_object_unref)>;

Accessible held(AtspiAccessible* accessible) {
    return {accessible, g_object_unref};
}

std::string name_of(AtspiAccessible* accessible) {
    gchar* name = atspi_accessible_get_name(accessible, nullptr);
    std::string result = name != nullptr ? name : "";
    g_free(name);
    return result;
}

// Asked anew, not taken from what was said before.
bool has_state(AtspiAccessible* accessible, AtspiStateType state) {
    atspi_accessible_clear_cache(accessible);
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    bool found = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return found;
}

// The first of `accessible` and its descendants, depth first, that has `role`.
Accessible find_role(AtspiAccessible* accessible, AtspiRole role) {
    if (atspi_accessible_get_role(accessible, nullptr) == role) {
        return held(ATSPI_ACCESSIBLE(g_object_ref(accessible)));
    }
    int count = atspi_accessible_get_child_count(accessible, nullptr);
    for (int i = 0; i < count; ++i) {
        Accessible child = held(atspi_accessible_get_child_at_index(accessible, i, nullptr));
        if (child != nullptr) {
            if (Accessible found = find_role(child.get(), role)) {
                return found;
            }
        }
    }
    return held(nullptr);
}

// The application whose process is `pid`, once it has made itself known.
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

// The names of what `accessible` is labelled by.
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
        g_object_unref(relation);
    }
    if (relations != nullptr) {
        g_array_free(relations, TRUE);
    }
    return names;
}

class AccessibilityTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(atspi_init(), 0); }
    void TearDown() override { atspi_exit(); }

    XServer x;
    SessionBus bus;
};

// The frame and the label's text are found, and the bar is named by the label and says that
// work is going on; once the window is hidden the frame is no longer busy.
TEST_F(AccessibilityTest, ScreenReaderFindsTheFrameTheLabelAndTheNamedBusyBar) {
    ScriptDir dir("echo START_PIP_INSTALL\nwait_for go\necho END_PIP_INSTALL\nwait_for finish\n");
    Launcher launcher(dir, x.name(), {.env = {{"NO_AT_BRIDGE", ""}}});
    Accessible app = held(nullptr);
    ASSERT_TRUE(wait_until([&] { return (app = find_application(launcher.pid())) != nullptr; }))
        << launcher.errors();
    EXPECT_EQ(name_of(app.get()), "launcher");

    Accessible frame = find_role(app.get(), ATSPI_ROLE_FRAME);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(name_of(frame.get()), "Please Wait");
    EXPECT_TRUE(wait_until([&] { return has_state(frame.get(), ATSPI_STATE_SHOWING); }));
    EXPECT_TRUE(has_state(frame.get(), ATSPI_STATE_BUSY));

    Accessible label = find_role(frame.get(), ATSPI_ROLE_LABEL);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(name_of(label.get()), "Downloading dependencies. Please wait...");

    Accessible bar = find_role(frame.get(), ATSPI_ROLE_PROGRESS_BAR);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(name_of(bar.get()), "Downloading dependencies. Please wait...");
    EXPECT_EQ(labelled_by(bar.get()),
              std::vector<std::string>{"Downloading dependencies. Please wait..."});
    EXPECT_TRUE(has_state(bar.get(), ATSPI_STATE_BUSY));
    EXPECT_TRUE(has_state(bar.get(), ATSPI_STATE_INDETERMINATE));

    dir.touch("go");
    ASSERT_TRUE(launcher.wait_for_output("Pip install completed. Closing loading window...\n"));
    EXPECT_TRUE(wait_until([&] { return !has_state(frame.get(), ATSPI_STATE_SHOWING); }));
    EXPECT_FALSE(has_state(frame.get(), ATSPI_STATE_BUSY));
    dir.touch("finish");
}

}  // namespace
