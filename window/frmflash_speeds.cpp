// The speed selector: the table's labels, and the user's choice.

#include "window/frmflash.h"

#include "settings/appsettings.h"
#include "window/messagebox.h"
#include "window/speedtable.h"

#include <QComboBox>

void frmFlash::FillSpeedList()
{
    // Filling the list must not change the text: Qt would show the first entry.
    const QString text = CMBPortSpeed->currentText();
    for (const SpeedRow &row : SpeedTable())
        CMBPortSpeed->addItem(row.label);
    ShowInSelector(CMBPortSpeed, text);
}

void frmFlash::ShowSpeedSetting(const QString &settings)
{
    const QString label = LabelForSettings(settings);
    if (!label.isEmpty())
        ShowInSelector(CMBPortSpeed, label);
}

QString frmFlash::SpeedChoiceText() const
{
    // A settings string the table does not have was shown as it was found
    // (empty, at start-up).
    const QString label = LabelForSettings(MSComm1.Settings());
    return label.isEmpty() ? m_speedShown : label;
}

void frmFlash::CMBPortSpeed_Click()
{
    try {
        if (MSComm1.PortOpen())
            MSComm1.setPortOpen(false);
        const QString settings = SettingsForLabel(CMBPortSpeed->currentText());
        if (!settings.isEmpty())
            MSComm1.setSettings(settings);
        else
            MSComm1.setPortOpen(false);
        AppSettings::SaveSettingsText(MSComm1.Settings());
        MSComm1.setPortOpen(true);
    } catch (const CommError &e) {
        if (MSComm1.PortOpen())
            MSComm1.setPortOpen(false);
        MsgBox(this, PortFailureMessage(e), MsgIcon::None, kAppTitle);
        // The port key, not the speed key: the speed just chosen stays saved.
        AppSettings::SavePort(std::nullopt);
        try {
            MSComm1.setPortOpen(true);
        } catch (const CommError &) {
        }
    }
}
