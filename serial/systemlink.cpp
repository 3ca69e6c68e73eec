/*
 * Builds this system's link, opens it and passes ownership to the caller; if the open fails, the
 * link is destroyed here and only then is *cause written.
 */
#include "serial/systemlink.h"

#include "serial/portdiagnosis.h"

std::unique_ptr<SerialLink> OpenSystemLink(const QString &portText, const QString &device,
                                           const LineSettings &settings, bool lowLatency,
                                           QString *cause)
{
    auto link = std::make_unique<SystemSerialLink>();
    if (const std::optional<OpenFailure> failure = link->open(device, settings, lowLatency)) {
        *cause = DiagnosePortFailure(portText, device, *failure);
        return nullptr;
    }
    return link;
}
