#pragma once

// The session bus a test starts for the programs it starts.

#include "process.h"

// A private D-Bus session bus, made the test process's own; programs started afterwards find it
// too. A screen reader's accessibility bus is started on it when first asked for, with its
// socket in a runtime directory of the bus's own.
class SessionBus {
  public:
    SessionBus();

  private:
    TempDir runtime_;
    Pipe ready_;  // dbus-daemon writes its address to it once it accepts clients
    Child daemon_;
};
