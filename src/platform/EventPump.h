#pragma once

namespace platform
{

// Handles once every window event and repaint request that is waiting, on
// the calling (window) thread, and returns.
void pumpEvents();

} // namespace platform
