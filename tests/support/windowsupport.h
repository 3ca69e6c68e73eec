#pragma once

// What tests of the window add to testsupport.h.

#include "testsupport.h"
#include "window/messagebox.h"

class frmFlash;

// Sees every message box and answers it at once, after calling onShow.
class MessageRecorder
{
public:
    MessageRecorder();
    ~MessageRecorder();
    std::vector<MessageBoxRequest> messages;
    std::function<void(const MessageBoxRequest &)> onShow;
    // Yes/No questions are kept apart from the messages, and answered No
    // unless answerYes is set.
    std::vector<MessageBoxRequest> questions;
    bool answerYes = false;
    QStringList prompts() const;

private:
    MessageBoxHandler m_previous;
};

// A run fixture with windows on demand.
struct WindowRunFixture : RunFixture
{
    std::unique_ptr<frmFlash> makeWindow();
};
