#include "platform/EventPump.h"

#include <QtCore/QCoreApplication>

namespace platform
{

void pumpEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

} // namespace platform
