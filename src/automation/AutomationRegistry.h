// Creation of automation objects from their ProgID.
#pragma once

#include "automation/Automation.h"

#include <QtCore/QStringList>

#include <functional>

namespace automation
{

using Factory = std::function<ObjectPtr()>;

// Creates a new instance of the object registered as progId: an in-process
// factory when one is registered, else a component plugin that declares the
// ProgID. ProgIDs match without regard to case. Raises ErrCannotCreateObject
// when no factory or plugin serves the ProgID or the plugin cannot be loaded.
ObjectPtr createObject(const QString &progId);

// In-process factories take precedence over plugins (the program registers
// its file-system object; tests register scripted components).
void registerFactory(const QString &progId, Factory factory);
void unregisterFactory(const QString &progId);

// The folders searched for component plugins: in a build with the tests'
// hooks (TQV_TEST_HOOKS), those named by TARQUELVIMOSTAN_AUTOMATION_PATH
// (separated as in PATH) when it is set; else, and always in a build for a
// package, the folder "automation" beside the executable. That one folder serves the
// build tree and the install tree alike: installed, the program lives in
// lib/tarquelvimostan/ with automation/ beside it, and bin/ holds only a
// link to it, which Qt resolves before it looks for the folder.
QStringList pluginFolders();

} // namespace automation
