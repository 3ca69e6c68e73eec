#pragma once

#include "engine/flashsession.h"
#include "settings/appsettings.h"

#include <QStringList>
#include <chrono>
#include <optional>

// Waiting for ports to appear (flash --wait); where each leads is
// serial/ports.h's.
class Interrupt;

namespace cli {

// Waits in the event loop until every port of ports leads to a device that
// is there and may be read and written, woken by the system's device
// events; at most limit when given. -1 once all are there; else the exit
// code, with the error lines (and with json an "end" object per port)
// printed: 6 when one did not appear in time, 130 on SIGINT or SIGTERM.
// With interrupt, that one is told to end the wait (and is left without a
// handler), else one of its own is made.
int WaitForPorts(const QStringList &ports, std::optional<std::chrono::milliseconds> limit,
                 bool json, bool quiet, Interrupt *interrupt = nullptr);

} // namespace cli
