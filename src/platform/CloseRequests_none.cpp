// Where the window system is not X11, no close request is noted: nothing is
// held back to carry out.
#include "platform/CloseRequests.h"

namespace platform
{

CloseRequestsBehind::CloseRequestsBehind(QWidget *box) : m_box(box) {}

CloseRequestsBehind::~CloseRequestsBehind() = default;

void CloseRequestsBehind::carryOut() { m_requested.clear(); }

bool CloseRequestsBehind::nativeEventFilter(const QByteArray &, void *, qintptr *) { return false; }

} // namespace platform
