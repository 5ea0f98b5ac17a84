// Where the program keeps its files on this system, and how its help text
// names those places for the operator: one header, and a source for each
// system beside it.
#pragma once

#include <QtCore/QString>

namespace platform
{

// The removal journal's folder: $XDG_STATE_HOME/tarquelvimostan
// (~/.local/state/tarquelvimostan by default); on Windows
// %LOCALAPPDATA%\tarquelvimostan.
QString journalFolder();

// The folder of Qt's own translations (the log's context menu, the report
// box's button): the system Qt's on Linux; on Windows they come with the
// program, in translations\ beside it. Needs the application object.
QString translationsFolder();

// The folder Qt's plugins are loaded from, where they are installed: on
// Windows the program's own folder (platforms\, sqldrivers\, styles\ beside
// the executable), on Linux the system Qt's. Works before the application
// object exists, as the platform plugin needs.
QString qtPluginFolder();

// The help text's paragraphs on places, in Spanish: where the component's
// parameter file is looked for; the other files and settings the program
// reads and writes; where to read more.
QString parameterFilePlacesText();
QString otherFilesText();
QString moreInformationText();

} // namespace platform
