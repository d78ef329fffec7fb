// What a screen reader finds of the launcher through AT-SPI, on a private session bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accessibility.h"
#include "harness.h"

namespace {

class AccessibilityTest : public testing::Test {
  protected:
    XServer x;
    SessionBus bus;
    ScreenReader reader;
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
