#pragma once

#include <QString>
#include <stdexcept>

// The serial control's run-time error: a number and a description, raised as
// an exception the way the control's users expect to trap it.
class CommError : public std::runtime_error
{
public:
    CommError(int number, const QString &description)
        : std::runtime_error(description.toStdString()), m_number(number),
          m_description(description)
    {}
    int Number() const { return m_number; }
    QString Description() const { return m_description; }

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
    int m_number;
    QString m_description;
};
