// Where the window system is not X11, no close request is noted: nothing is
// held back to carry out. On Windows Qt disables a window that a modal box
// blocks, and the system itself then refuses its frame's close button,
// Alt+F4 and the task bar's close (DefWindowProc sends no WM_CLOSE for it,
// as tried under Wine): no request reaches the window to be noted.
#include "platform/CloseRequests.h"

namespace platform
{

CloseRequestsBehind::CloseRequestsBehind(QWidget *box) : m_box(box) {}

CloseRequestsBehind::~CloseRequestsBehind() = default;

void CloseRequestsBehind::carryOut() { m_requested.clear(); }

bool CloseRequestsBehind::nativeEventFilter(const QByteArray &, void *, qintptr *) { return false; }

} // namespace platform
