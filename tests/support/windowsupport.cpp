/*
 * Swaps the program's message box handler for one that records each box and answers it in code, so
 * a test never waits for a user.
 */
#include "windowsupport.h"

#include "window/frmflash.h"

MessageRecorder::MessageRecorder()
{
    // The handler captures this, so the recorder must stay in place until its destructor restores
    // the previous one.
    m_previous = SetMessageBoxHandler([this](const MessageBoxRequest &request) {
        if (request.buttons == MsgButtons::YesNo) {
            questions.push_back(request);
            return answerYes ? MsgAnswer::Yes : MsgAnswer::No;
        }
        messages.push_back(request);
        if (onShow)
            onShow(request);
        return MsgAnswer::Ok;
    });
}

MessageRecorder::~MessageRecorder()
{
    SetMessageBoxHandler(m_previous);
}

QStringList MessageRecorder::prompts() const
{
    QStringList result;
    for (const MessageBoxRequest &m : messages)
        result << m.prompt;
    return result;
}

std::unique_ptr<frmFlash> WindowRunFixture::makeWindow()
{
    auto w = std::make_unique<frmFlash>();
    w->show();
    return w;
}

