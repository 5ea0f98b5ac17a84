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
// Values that belong together are read and saved together: one save replaces
// the whole store at once, so that a reader, or a program killed in the
// middle of the save, sees all of the new values or none of them.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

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

struct Setting {
    QString key;
    QString value;
};

// A stored entry that holds no text: on Windows a registry value of another
// type than REG_SZ (REG_EXPAND_SZ included: it is not expanded). Such an
// entry reads as missing.
struct UnreadableSetting {
    QString key;
    QString type;  // the registry's name of the value's type, "REG_DWORD"
    QString where; // the registry key that holds the value
};

// The stored values of the keys, in their order, each defaultValue when it is
// missing, all from one state of the store: never one value of one save
// beside another of an earlier one. Each key whose entry holds no text is
// added to `unreadable`, when given, and reads as defaultValue.
QStringList getSettings(const QString &application, const QString &section, const QStringList &keys,
                        const QString &defaultValue, QList<UnreadableSetting> *unreadable = nullptr);

// Stores every value of `values` in one replacement of the store: after it,
// and after a failure or a kill at any moment of it, the store holds either
// all of the new values or the values it held before. Returns false when the
// store could not be written, with the same guarantee as saveSetting.
bool saveSettings(const QString &application, const QString &section, const QList<Setting> &values);

// The file (or, on Windows, the registry path) that holds the application's
// store.
QString settingsLocation(const QString &application);

// A value that IT set for every user of the machine, from the system scope
// of the application's settings: on Linux the file that Qt's system scope
// gives for the application (/etc/xdg/<application>.conf, the section a
// group of it as in the user's file), read without waiting on it as the
// user's store is; on Windows the value of the key
// HKEY_LOCAL_MACHINE\Software\<application>\<section>, a text (REG_SZ)
// or a number (REG_DWORD). The user's own store is never consulted: what a
// user stores there does not change what IT set. defaultValue when missing.
QString getSystemSetting(const QString &application, const QString &section, const QString &key,
                         const QString &defaultValue);

// Where getSystemSetting reads: the file, or on Windows the registry key.
QString systemSettingsLocation(const QString &application, const QString &section);

} // namespace platform
