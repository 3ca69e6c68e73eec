#pragma once

#include "engine/hexcheck.h"
#include "window/mscomm.h"

#include <QMap>
#include <QWidget>

class FlashSession;
class QComboBox;
class QFileDialog;
class QLabel;
class QDropEvent;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The program's one window. Controls and procedures keep the names they have
// always had; the run itself is the flash engine's, which this window drives
// and shows.
class frmFlash : public QWidget
{
    Q_OBJECT
public:
    explicit frmFlash(QWidget *parent = nullptr);
    ~frmFlash() override;

    // True while FlashHexFile is sending a file.
    bool Flashing() const { return m_flashing; }

    // `hexvane FILE`: the file box and the caption as Open File leaves them.
    void OpenFileFromCommandLine(const QString &path);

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

signals:
    // A run's line (from 1) has been handed to the port, for what follows
    // the run from outside the window.
    void LineSent(const QByteArray &text, qint64 line);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // A file dropped from a file manager is taken as Open File takes one.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void BuildControls();
    void Form_Load();

    // Slots, so tests can reach them as a queued or programmatic call would,
    // past a disabled button.
private slots:
    void CMD_Flash_OK_Click();
    void CMD_Flash_Cancel_Click();
    void Cmd_Openfile_Click();
    void BtnExit_Click();
    void CmbCommSelect_Click();
    void CMBPortSpeed_Click();
    void MSComm1_OnComm();

private:
    void FlashHexFile();
    void EndFlash();
    void ReadReply();
    void FindCommPorts();
    void FillSpeedList();
    void ShowSpeedSetting(const QString &settings);

    // What each selector shows when it is not being typed into, and the
    // list entry that goes with it.
    QString PortChoiceText() const;
    QString SpeedChoiceText() const;
    void ShowInSelector(QComboBox *combo, const QString &text);
    void FollowShownText(QComboBox *combo);
    // Ports plugged in since the list was last filled, when it drops down.
    void FindNewCommPorts();
    void SetPortToolTips();
    void TakeDroppedFile(QDropEvent *event);

    void SetFileCaption();
    void SetRunControls(bool running);
    bool ConfirmFileProblems(const HexCheckResult &check);

    FlashSession *m_session = nullptr; // while a run is going
    bool m_flashing = false;
    bool m_quitRequested = false;
    QString m_speedShown;          // the speed box's text for a settings string not in the table
    QStringList m_seenSerialNodes; // the devices the port list was last filled from
    QMap<int, QString> m_seenPortEntries; // and the [Ports] entries then
};
