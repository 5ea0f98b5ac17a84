// The in-process file-system object: member FileExists(path), true only for
// an existing regular file or a symbolic link that leads to one, the sources
// that platform::copyFile accepts.
#pragma once

#include "automation/Automation.h"

namespace automation
{

inline constexpr const char *fileSystemObjectProgId = "Scripting.FileSystemObject";

ObjectPtr createFileSystemObject();

} // namespace automation
