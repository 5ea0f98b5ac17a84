// The few file operations the removal needs.
#pragma once

#include <QtCore/QString>

namespace platform
{

// True when a regular file (not a folder) exists at path.
bool fileExists(const QString &path);

// Copies the whole file at source to destination. The copy is written under a
// temporary name in the destination's folder and then renamed onto the
// destination, replacing an older file there, so that whoever watches the
// folder sees the new file whole or not at all. On failure nothing is left
// behind and an automation::AutomationError is raised whose number is the
// system's error code and whose description names the path at fault.
void copyFile(const QString &source, const QString &destination);

} // namespace platform
