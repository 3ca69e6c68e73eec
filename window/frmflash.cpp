#include "window/frmflash.h"

#include "engine/flashsession.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/ports.h"
#include "settings/appsettings.h"
#include "window/appicon.h"
#include "window/messagebox.h"
#include "window/speedtable.h"

#ifdef Q_OS_WIN
#include "window/win/openfiledialog.h"
#endif

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyleOptionComplex>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>

#include <functional>

namespace {

// The layout was drawn in twips; 15 twips make a pixel at 96 dpi, and Qt
// scales device-independent pixels to the screen's dpi.
constexpr int px(int twips)
{
    return (twips + 7) / 15;
}

// Qt's file dialog writes its state (folder, history, view, Qt's version)
// into QtProject.conf of the user's configuration when it is destroyed,
// whatever its options: the program writes nothing but its own settings, so
// that goes to a folder of its own, removed with it.
void DiscardDialogState(QFileDialog *dialog)
{
    if (!dialog)
        return;
    const QString userPath =
        QFileInfo(QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName())
            .absolutePath();
    {
        QTemporaryDir discard;
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, discard.path());
        delete dialog;
    }
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, userPath);
}

void place(QWidget *w, int left, int top, int width, int height)
{
    w->setGeometry(px(left), px(top), px(width), px(height));
}

// A combo box that lets its owner bring the list up to date as it drops down.
// Both selectors are made of it, so a screen reader is told what they choose.
class DropDownCombo : public QComboBox
{
public:
    using QComboBox::QComboBox;
    std::function<void()> aboutToShowPopup;

    void showPopup() override
    {
        if (aboutToShowPopup)
            aboutToShowPopup();
        QComboBox::showPopup();
    }
};

// On Linux Qt names a combo box by its text, leaving its name to a label
// beside it; the selectors have no label, so the accessible name set on them
// is kept and their text is their value. Otherwise as Qt's own.
class SelectorAccessible : public QAccessibleWidget
{
public:
    explicit SelectorAccessible(QComboBox *combo) : QAccessibleWidget(combo, QAccessible::ComboBox)
    {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value ||
            (t == QAccessible::Name && combo()->accessibleName().isEmpty()))
            return combo()->currentText();
        return QAccessibleWidget::text(t);
    }

    // The list, then the text box.
    int childCount() const override { return combo()->lineEdit() ? 2 : 1; }
    QAccessibleInterface *child(int index) const override
    {
        QObject *object = nullptr;
        if (index == 0)
            object = combo()->view();
        else if (index == 1)
            object = combo()->lineEdit();
        return object ? QAccessible::queryAccessibleInterface(object) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (child && child->object() == combo()->view())
            return 0;
        if (child && child->object() && child->object() == combo()->lineEdit())
            return 1;
        return -1;
    }

    QStringList actionNames() const override
    {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &action) override
    {
        if (action != showMenuAction() && action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        if (combo()->view()->isVisible())
            combo()->hidePopup();
        else
            combo()->showPopup();
    }

private:
    QComboBox *combo() const { return static_cast<QComboBox *>(widget()); }
};

QAccessibleInterface *SelectorAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("QComboBox"))
        if (auto *combo = dynamic_cast<DropDownCombo *>(object))
            return new SelectorAccessible(combo);
    return nullptr;
}

// The classic drop-down button was 16 pixels wide; a wider one takes room
// the box's text needs ("115200bps" in a box 81 pixels wide). The base
// style keeps its frame; the edit field gets what the button gives up.
class SelectorStyle : public QProxyStyle
{
public:
    static constexpr int kArrowWidth = 16;

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                         const QWidget *widget) const override
    {
        const QRect rect = QProxyStyle::subControlRect(control, option, sub, widget);
        if (control != CC_ComboBox || (sub != SC_ComboBoxArrow && sub != SC_ComboBoxEditField))
            return rect;
        const int spare =
            QProxyStyle::subControlRect(control, option, SC_ComboBoxArrow, widget).width() -
            kArrowWidth;
        if (spare <= 0)
            return rect;
        const bool leftToRight = option->direction != Qt::RightToLeft;
        if (sub == SC_ComboBoxArrow)
            return leftToRight ? rect.adjusted(spare, 0, 0, 0) : rect.adjusted(0, 0, -spare, 0);
        return leftToRight ? rect.adjusted(0, 0, spare, 0) : rect.adjusted(-spare, 0, 0, 0);
    }
};

bool isDragEvent(const QEvent *event)
{
    return event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove ||
           event->type() == QEvent::Drop;
}

} // namespace

frmFlash::frmFlash(QWidget *parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint)
{
    BuildControls();
    Form_Load();
}

frmFlash::~frmFlash()
{
    // The controls outlive this part of the object while QWidget tears them
    // down, and may still signal (focus moving as they go).
    for (QComboBox *combo : {CmbCommSelect, CMBPortSpeed}) {
        combo->removeEventFilter(this);
        combo->lineEdit()->removeEventFilter(this);
    }
    txt_Filename->removeEventFilter(this);
    Text1->viewport()->removeEventFilter(this);
    for (QObject *child : children())
        child->disconnect(this);
    DiscardDialogState(CommonDialog1);
}

void frmFlash::BuildControls()
{
    setWindowTitle(kAppTitle);
    setWindowIcon(HexvaneIcon());
    // The layout was drawn for an 8 point face no wider than the classic
    // Windows one. A narrow face, metric-compatible with Arial Narrow, keeps
    // every caption and entry whole at that size; the system's own face is
    // the last resort.
    QFont face = font();
    face.setFamilies(
        {QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Arial Narrow"), face.family()});
    face.setPointSize(8);
    setFont(face);
    setFixedSize(px(5955), px(2055));
    // Before the selectors are made: an interface, once made, stays.
    static const bool selectorsNamed = [] {
        QAccessible::installFactory(SelectorAccessibleFactory);
        return true;
    }();
    Q_UNUSED(selectorsNamed);

    // Names for a screen reader, for the controls that carry no words of
    // their own; the buttons are named by their captions, and Label2 by its
    // text ("6% Done").
    txt_Filename = new QLineEdit(this);
    place(txt_Filename, 120, 120, 5775, 375);
    txt_Filename->setAccessibleName(tr("Hex file"));
    txt_Filename->setAccessibleDescription(tr("The Intel HEX file to send"));

    Cmd_Openfile = new QPushButton(tr("Open File"), this);
    place(Cmd_Openfile, 120, 600, 975, 375);
    CMD_Flash_OK = new QPushButton(tr("Update"), this);
    place(CMD_Flash_OK, 1080, 600, 855, 375);
    CMD_Flash_Cancel = new QPushButton(tr("Cancel"), this);
    place(CMD_Flash_Cancel, 1920, 600, 855, 375);
    BtnExit = new QPushButton(tr("Exit"), this);
    place(BtnExit, 2760, 600, 735, 375);

    auto *ports = new DropDownCombo(this);
    ports->aboutToShowPopup = [this] {
        FindNewCommPorts();
        SetPortToolTips();
    };
    CmbCommSelect = ports;
    place(CmbCommSelect, 3600, 600, 975, 315);
    CmbCommSelect->setAccessibleName(tr("Serial port"));
    CmbCommSelect->setAccessibleDescription(tr("The port the bootloader is on"));
    CMBPortSpeed = new DropDownCombo(this);
    place(CMBPortSpeed, 4680, 600, 1215, 315);
    CMBPortSpeed->setAccessibleName(tr("Line speed"));
    CMBPortSpeed->setAccessibleDescription(tr("The bootloader's speed"));
    for (QComboBox *combo : {CmbCommSelect, CMBPortSpeed}) {
        combo->setEditable(true);
        // Typed text is never applied, and Enter presses nothing.
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
        combo->installEventFilter(this);
        combo->lineEdit()->installEventFilter(this);
        // Show a long entry from its start, as "115200bps" is wider than the box.
        connect(combo, &QComboBox::editTextChanged, combo, [combo] {
            if (!combo->lineEdit()->hasFocus())
                combo->lineEdit()->setCursorPosition(0);
        });
        // Typing is not choosing, but the arrow keys and the list go on from
        // the entry the text names.
        connect(combo->lineEdit(), &QLineEdit::textEdited, this,
                [this, combo] { FollowShownText(combo); });
    }

    // Made after the boxes, so it outlives them as the window's children go.
    auto *selectorStyle = new SelectorStyle;
    selectorStyle->setParent(this);
    for (QComboBox *combo : {CmbCommSelect, CMBPortSpeed})
        combo->setStyle(selectorStyle);

    ProgressBar1 = new QProgressBar(this);
    place(ProgressBar1, 120, 1080, 4695, 375);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setAccessibleName(tr("Progress"));
    ProgressBar1->setAccessibleDescription(tr("Percent of the file sent"));

    Label2 = new QLabel(this);
    place(Label2, 5040, 1080, 855, 375);

    Text1 = new QPlainTextEdit(this);
    place(Text1, 120, 1560, 5775, 375);
    Text1->setAccessibleName(tr("Line being sent"));
    Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Text1->setTabChangesFocus(true);
    // A record is wider than the box: broken at the box's edge, whatever it
    // holds, its one visible row shows the line's start (at a word boundary
    // it would break after the ':').
    Text1->setWordWrapMode(QTextOption::WrapAnywhere);

#ifdef Q_OS_WIN
    // The system's own dialog, made when it opens (see Cmd_Openfile_Click):
    // Qt's would write its state to HKCU\Software\QtProject when destroyed.
    CommonDialog1 = nullptr;
#else
    CommonDialog1 = new QFileDialog(this);
    // Qt's own dialog matches the filter case-insensitively, so "*.HEX" also
    // shows the .hex files most tool chains write.
    CommonDialog1->setOption(QFileDialog::DontUseNativeDialog);
    CommonDialog1->setFileMode(QFileDialog::ExistingFile);
    CommonDialog1->setAcceptMode(QFileDialog::AcceptOpen);
#endif

    // A file dragged onto any part of the window is taken, the text boxes
    // included (they would paste its name as text).
    setAcceptDrops(true);
    txt_Filename->installEventFilter(this);
    Text1->viewport()->installEventFilter(this); // where Text1 takes drags

    setTabOrder(txt_Filename, CMD_Flash_OK);
    setTabOrder(CMD_Flash_OK, CMD_Flash_Cancel);
    setTabOrder(CMD_Flash_Cancel, Cmd_Openfile);
    setTabOrder(Cmd_Openfile, Text1);
    setTabOrder(Text1, CmbCommSelect);
    setTabOrder(CmbCommSelect, CMBPortSpeed);
    setTabOrder(CMBPortSpeed, BtnExit);
    txt_Filename->setFocus();

    connect(CMD_Flash_OK, &QPushButton::clicked, this, &frmFlash::CMD_Flash_OK_Click);
    connect(CMD_Flash_Cancel, &QPushButton::clicked, this, &frmFlash::CMD_Flash_Cancel_Click);
    connect(Cmd_Openfile, &QPushButton::clicked, this, &frmFlash::Cmd_Openfile_Click);
    connect(BtnExit, &QPushButton::clicked, this, &frmFlash::BtnExit_Click);
    connect(CmbCommSelect, &QComboBox::activated, this, &frmFlash::CmbCommSelect_Click);
    connect(CMBPortSpeed, &QComboBox::activated, this, &frmFlash::CMBPortSpeed_Click);
    connect(&MSComm1, &MSComm::OnComm, this, &frmFlash::MSComm1_OnComm);
}

void frmFlash::Form_Load()
{
    Text1->setPlainText(QString());
    const QList<SerialDevice> devices = CurrentSerialDevices();
    // Adapters plugged in since the last start get their COM numbers first,
    // so discovery can find them.
    SaveNumbersOfNewDevices(devices);
    for (const SerialDevice &device : devices)
        m_seenSerialNodes.append(DeviceNode(device.path));
    m_seenPortEntries = PortTable::Load().entries();
    FindCommPorts();
    FillSpeedList();

    if (const auto number = AppSettings::SavedPort())
        MSComm1.setCommPort(static_cast<qint16>(*number));
    ShowInSelector(CmbCommSelect, PortChoiceText());

    MSComm1.setInputLen(1);
    MSComm1.setRThreshold(1);

    const QString savedSpeed = AppSettings::SavedSettingsText();
    bool restored = false;
    if (!savedSpeed.isEmpty() && ParseSettingsString(savedSpeed)) {
        ShowSpeedSetting(savedSpeed);
        MSComm1.setSettings(savedSpeed);
        restored = true;
    }
    if (!restored) {
        ShowInSelector(CMBPortSpeed, DefaultSpeed().label);
        MSComm1.setSettings(DefaultSpeed().settings);
    }
    m_speedShown = CMBPortSpeed->currentText();
}

void frmFlash::ShowInSelector(QComboBox *combo, const QString &text)
{
    // The list's current entry goes with the text, or none when no entry
    // has it (which would clear the text, so it is set again).
    combo->setCurrentIndex(combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
    combo->setEditText(text);
}

void frmFlash::FollowShownText(QComboBox *combo)
{
    const int index =
        combo->findText(combo->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0 && index != combo->currentIndex())
        combo->setCurrentIndex(index);
}

void frmFlash::OpenFileFromCommandLine(const QString &path)
{
    if (m_flashing)
        return;
    txt_Filename->setText(path);
    SetFileCaption();
}

void frmFlash::TakeDroppedFile(QDropEvent *event)
{
    // One local file, never during a run (where Open File does nothing
    // either). Copy, not move: the file manager must leave the file alone.
    const QMimeData *mime = event->mimeData();
    const QList<QUrl> urls = mime ? mime->urls() : QList<QUrl>();
    const Qt::DropAction action = (event->possibleActions() & Qt::CopyAction)   ? Qt::CopyAction
                                  : (event->possibleActions() & Qt::LinkAction) ? Qt::LinkAction
                                                                                : Qt::IgnoreAction;
    if (m_flashing || urls.size() != 1 || !urls.constFirst().isLocalFile() ||
        action == Qt::IgnoreAction || QFileInfo(urls.constFirst().toLocalFile()).isDir()) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
    if (event->type() == QEvent::Drop)
        OpenFileFromCommandLine(urls.constFirst().toLocalFile());
}

void frmFlash::dragEnterEvent(QDragEnterEvent *event)
{
    TakeDroppedFile(event);
}

void frmFlash::dragMoveEvent(QDragMoveEvent *event)
{
    TakeDroppedFile(event);
}

void frmFlash::dropEvent(QDropEvent *event)
{
    TakeDroppedFile(event);
}

void frmFlash::SetFileCaption()
{
    setWindowTitle(QStringLiteral("Hexvane - ") + txt_Filename->text());
}

namespace {

#ifndef Q_OS_WIN
// Qt's dialog opens with columns too narrow for a file's size and type
// ("90....KiB"), however large it is: each column but the name takes the
// width of what it shows, the name the rest; the dialog grows, in the font's
// measure, to hold them all, within the screen.
void ShowWholeColumns(QFileDialog *dialog)
{
    if (auto *view = dialog->findChild<QTreeView *>()) {
        QHeaderView *header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    const QFontMetrics metrics(dialog->font());
    QSize size(metrics.averageCharWidth() * 120, metrics.height() * 30);
    if (const QScreen *screen = dialog->screen())
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    dialog->resize(dialog->size().expandedTo(size));
}
#endif

} // namespace

void frmFlash::Cmd_Openfile_Click()
{
    if (m_flashing)
        return;
#ifdef Q_OS_WIN
    // A cancelled dialog leaves the name as it was, so a typed path is not
    // lost by looking.
    if (const std::optional<QString> chosen =
            ChooseFileToOpen(this, txt_Filename->text(), QStringLiteral("Data Files (*.HEX)"),
                             QStringLiteral("*.HEX")))
        txt_Filename->setText(*chosen);
#else
    CommonDialog1->setNameFilter(QStringLiteral("Data Files (*.HEX)"));
    CommonDialog1->selectNameFilter(QStringLiteral("Data Files (*.HEX)"));
    ShowWholeColumns(CommonDialog1);
    // A cancelled dialog reports the name it was opened with, so a typed path
    // is not lost by looking.
    QString FileName = txt_Filename->text();
    if (!FileName.isEmpty())
        CommonDialog1->selectFile(FileName);
    if (CommonDialog1->exec() == QDialog::Accepted && !CommonDialog1->selectedFiles().isEmpty())
        FileName = CommonDialog1->selectedFiles().constFirst();
    txt_Filename->setText(FileName);
#endif
    SetFileCaption();
}

void frmFlash::BtnExit_Click()
{
    if (m_flashing) {
        // The run stops at once, closes file and port, and the window
        // closes once it has returned.
        m_quitRequested = true;
        if (m_session)
            m_session->stop();
        return;
    }
    if (MSComm1.PortOpen())
        MSComm1.setPortOpen(false);
    close();
}

void frmFlash::closeEvent(QCloseEvent *event)
{
    if (m_flashing) {
        // Closing now would end every nested event loop under the run; stop
        // the run first and close when it has returned.
        m_quitRequested = true;
        if (m_session)
            m_session->stop();
        event->ignore();
        return;
    }
    if (MSComm1.PortOpen())
        MSComm1.setPortOpen(false);
    event->accept();
}

bool frmFlash::eventFilter(QObject *watched, QEvent *event)
{
    if (isDragEvent(event) && static_cast<QDropEvent *>(event)->mimeData()->hasUrls()) {
        TakeDroppedFile(static_cast<QDropEvent *>(event));
        return true;
    }
    if (event->type() == QEvent::ToolTip && watched == CmbCommSelect) {
        // Looked up when asked for: listing the system's ports takes a while.
        CmbCommSelect->setToolTip(PortTooltip(DescribePort(MSComm1.CommPort())));
        return false;
    }
    // The rest is for the selectors (the text boxes are watched for drops
    // only).
    auto *combo = qobject_cast<QComboBox *>(watched);
    if (!combo && watched->parent())
        combo = qobject_cast<QComboBox *>(watched->parent());
    if (!combo)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::FocusOut) {
        // Leaving the box, Qt picks the list entry that matches the typed
        // text and reports it as chosen; typed text must never be applied.
        // Let the box see the focus loss with its line edit's signals held
        // back. (The box hands its focus events straight to the line edit.)
        QWidget *edit = combo->lineEdit();
        const QSignalBlocker blocker(edit);
        watched->removeEventFilter(this);
        QCoreApplication::sendEvent(watched, event);
        watched->installEventFilter(this);
        // Typed text is not a choice: the box shows the choice again, except
        // while its own list is open over it.
        if (static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
            ShowInSelector(combo, combo == CmbCommSelect ? PortChoiceText() : SpeedChoiceText());
        if (auto *line = qobject_cast<QLineEdit *>(edit))
            line->setCursorPosition(0);
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}
