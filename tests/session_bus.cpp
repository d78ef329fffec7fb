// A private session bus, made the test process's own.
#include "session_bus.h"

#include <cstdlib>

SessionBus::SessionBus()
    : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=3"},
              {{"XDG_RUNTIME_DIR", runtime_.path()}}, ".",
              {.err = discarded, .extra = ready_.write}) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ready_.first_line("dbus-daemon").c_str(), 1);
}
