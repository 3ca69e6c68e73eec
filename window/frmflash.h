#pragma once

#include "serial/mscomm.h"
#include "window/eventwait.h"
#include "engine/hexlinereader.h"

#include <QWidget>

class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The program's one window. Controls and procedures keep the names they have
// always had; the procedures are spread over the folders of their subsystem
// (transfer/, serial/, window/).
class frmFlash : public QWidget
{
    Q_OBJECT
public:
    explicit frmFlash(QWidget *parent = nullptr);
    ~frmFlash() override;

    // Returns after at least MilliSeconds, handling events meanwhile.
    void SlowDown(qint32 &MilliSeconds);

    // True while FlashHexFile is sending a file.
    bool Flashing() const { return m_flashing; }

    QLineEdit *txt_Filename;
    QPushButton *Cmd_Openfile;
    QPushButton *CMD_Flash_OK;
    QPushButton *CMD_Flash_Cancel;
    QPushButton *BtnExit;
    QComboBox *CmbCommSelect;
    QComboBox *CMBPortSpeed;
    QProgressBar *ProgressBar1;
    QLabel *Label2;
    QPlainTextEdit *Text1;
    MSComm MSComm1;
    QFileDialog *CommonDialog1;

    bool CancelFlash = false;
    bool GotAck = false;

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildControls();
    void Form_Load();

    void CMD_Flash_OK_Click();
    void CMD_Flash_Cancel_Click();
    void Cmd_Openfile_Click();
    void BtnExit_Click();
    void CmbCommSelect_Click();
    void CMBPortSpeed_Click();
    void MSComm1_OnComm();

    void FlashHexFile();
    void EndFlash();
    void ReadReply();
    void FindCommPorts();
    void FillSpeedList();
    void ShowSpeedSetting(const QString &settings);

    void SendToDevice(const QByteArray &bytes);
    void SetFileCaption();

    HexLineReader m_hexFile;
    EventWait m_eventWait;
    bool m_flashing = false;
    bool m_quitRequested = false;
};
