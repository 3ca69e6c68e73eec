#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The serial control's run-time error: a number and a description, raised as
// an exception the way the control's users expect to trap it.
class CommError : public std::runtime_error
{
public:
    // Finds out why, in the user's terms, when first asked.
    using CauseSource = std::function<QString()>;

    CommError(int number, const QString &description, CauseSource cause = {})
        : std::runtime_error(description.toStdString()), m_number(number),
          m_description(description),
          m_cause(cause ? std::make_shared<LazyCause>(LazyCause{std::move(cause), {}}) : nullptr)
    {}
    int Number() const { return m_number; }
    QString Description() const { return m_description; }

    // Why the port could not be had, naming it and its device, as the system
    // tells it ("COM1 (/dev/ttyUSB0): busy: held by minicom (pid 1234)");
    // empty when there is nothing to add. Looked up on the first call, not
    // when raised: discovery tries every port and asks no one why (a busy
    // port's holder costs a look through every process).
    QString Cause() const
    {
        if (!m_cause)
            return {};
        if (!m_cause->value)
            m_cause->value = m_cause->source();
        return *m_cause->value;
    }

    // The numbers the comm control has always used, so a user quoting one to
    // support means the same thing as before.
    enum : int {
        InvalidPropertyValue = 380,
        PortInvalid = 8002,
        PortAlreadyOpen = 8005,
        HardwareNotAvailable = 8010,
        CouldNotSetCommState = 8015,
        PortNotOpen = 8018,
    };

private:
    struct LazyCause
    {
        CauseSource source;
        std::optional<QString> value;
    };
    int m_number;
    QString m_description;
    std::shared_ptr<LazyCause> m_cause; // shared by the copies a throw makes
};
