// The per-user settings store: strings addressed by application, section and
// key. On Linux the application is the store's organization, with no
// application name of its own: the file $XDG_CONFIG_HOME/<application>.conf,
// one group per section. On Windows each section is a registry key of the
// user's hive, HKEY_CURRENT_USER\Software\<application>\<section>, holding
// one value per key. Only the user's own store is read: a system-wide file
// or key of the same name is never consulted.
// On Linux the file is read and written without ever waiting on it: a store
// that is not a regular file (a folder, a FIFO, a socket, a device) reads as
// empty and cannot be saved to.
#pragma once

#include <QtCore/QString>

namespace platform
{

// The stored value, or defaultValue when the application, section or key is
// missing. A missing entry is not an error.
QString getSetting(const QString &application, const QString &section, const QString &key, const QString &defaultValue);

// Stores the value, creating what is missing and replacing an earlier value.
// Returns false when the store could not be written; the store then holds
// what it held, on disk and for every later read or write of this process
// alike: nothing of the failed save is kept to be written later.
bool saveSetting(const QString &application, const QString &section, const QString &key, const QString &value);

// The file (or, on Windows, the registry path) that holds the application's
// store.
QString settingsLocation(const QString &application);

} // namespace platform
