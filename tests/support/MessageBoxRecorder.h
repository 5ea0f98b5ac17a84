// Records the message boxes shown while it lives, answering each at once.
#pragma once

#include "widgets/MessageBox.h"

#include <QtCore/QList>

#include <functional>

namespace tqvtest
{

class MessageBoxRecorder
{
public:
    explicit MessageBoxRecorder(std::function<void(const msgbox::Shown &)> alsoDo = {})
    {
        msgbox::setTestHook([this, alsoDo](const msgbox::Shown &s) {
            shown.append(s);
            if (alsoDo)
                alsoDo(s);
        });
    }
    ~MessageBoxRecorder() { msgbox::setTestHook({}); }
    MessageBoxRecorder(const MessageBoxRecorder &) = delete;
    MessageBoxRecorder &operator=(const MessageBoxRecorder &) = delete;

    QList<msgbox::Shown> shown;
};

} // namespace tqvtest
