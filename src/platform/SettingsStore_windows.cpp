#include "platform/SettingsStore.h"

#include <QtCore/QHash>
#include <QtCore/QSettings>

#include <cstring>
#include <optional>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The registry keeps each application's store under the user's hive, one key
// per section: organization <application>, application <section>, so that
// HKEY_CURRENT_USER\Software\<application>\<section> holds the section's
// keys as values of their own, where a person looking with the registry
// editor finds them. The registry has no reserved group name and no file to
// wait on, and each value is written on its own, whole or not at all.
//
// The registry writes one value at a time: nothing replaces two values at
// once (transacted keys are deprecated and Wine does not have them). So
// values saved together go through a record of their own first: the key
// HKEY_CURRENT_USER\Software\<application>\<section>.guardando receives them
// all, and then a mark that it is complete; only then are they written into
// the section, and the record is deleted. A save killed before the mark
// leaves the section as it was and an incomplete record, which is dropped; one
// killed after it leaves a complete record, whose values the next read or
// save puts in place before anything else. Saves and reads of this program
// take a named mutex of the user's session around all of it: the system
// hands a mutex whose holder died to the next waiter at once. A read that
// cannot have the mutex in time (a holder that does not let go) reads a
// complete record first, else the section. Another program that reads the
// two values itself, without the mutex, can still see one value of each
// save for the instant between the two writes.

namespace platform
{
namespace
{

// How long a read or a save waits for another one of the same store.
constexpr DWORD lockWaitMs = 1000;

// The record's mark of completeness, written after all of its values.
const QString completeMark = QStringLiteral("tqv-completo");

QString recordName(const QString &section) { return section + QStringLiteral(".guardando"); }

std::wstring registryPath(const QString &application, const QString &section = {})
{
    QString path = QStringLiteral("Software\\") + application;
    if (!section.isEmpty())
        path += QLatin1Char('\\') + section;
    return path.toStdWString();
}

// Only the user's own key is read: no fallback to the organization's
// defaults or to the machine's hive.
struct Store {
    QSettings settings;
    Store(const QString &application, const QString &section)
        : settings(QSettings::NativeFormat, QSettings::UserScope, application, section)
    {
        settings.setFallbacksEnabled(false);
    }
};

// The session's mutex of the application's store, held while it lives when
// `held`.
class StoreMutex
{
public:
    explicit StoreMutex(const QString &application)
    {
        const std::wstring name = (QStringLiteral("Local\\TARQUELVIMOSTAN-ajustes-") + application).toStdWString();
        m_handle = ::CreateMutexW(nullptr, FALSE, name.c_str());
        if (!m_handle)
            return;
        const DWORD waited = ::WaitForSingleObject(m_handle, lockWaitMs);
        // WAIT_ABANDONED: the holder ended without letting go; the mutex is
        // this process's now.
        held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~StoreMutex()
    {
        if (held)
            ::ReleaseMutex(m_handle);
        if (m_handle)
            ::CloseHandle(m_handle);
    }
    StoreMutex(const StoreMutex &) = delete;
    StoreMutex &operator=(const StoreMutex &) = delete;

    bool held = false;

private:
    HANDLE m_handle = nullptr;
};

// Writes the application's changes to the hive on disk before going on, so
// that a power cut keeps the order of the steps.
void flush(const QString &application)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, registryPath(application).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        ::RegFlushKey(key);
        ::RegCloseKey(key);
    }
}

bool deleteRecord(const QString &application, const QString &section)
{
    const LSTATUS s = ::RegDeleteTreeW(HKEY_CURRENT_USER, registryPath(application, recordName(section)).c_str());
    if (s == ERROR_SUCCESS)
        flush(application);
    return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
}

bool recordExists(const QString &application, const QString &section)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, registryPath(application, recordName(section)).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

// The values of a complete record, or nothing when there is none (or only
// an incomplete one).
std::optional<QList<Setting>> completeRecord(const QString &application, const QString &section)
{
    if (!recordExists(application, section))
        return std::nullopt;
    Store record(application, recordName(section));
    if (!record.settings.value(completeMark).isValid())
        return std::nullopt;
    QList<Setting> values;
    const QStringList keys = record.settings.childKeys();
    for (const QString &key : keys)
        if (key != completeMark)
            values.append({key, record.settings.value(key).toString()});
    return values;
}

bool write(const QString &application, const QString &section, const QList<Setting> &values)
{
    Store store(application, section);
    if (store.settings.status() != QSettings::NoError || !store.settings.isWritable())
        return false;
    for (const Setting &setting : values)
        store.settings.setValue(setting.key, setting.value);
    store.settings.sync();
    return store.settings.status() == QSettings::NoError;
}

// Puts in place what a save killed in its middle left, under the mutex: the
// values of a complete record, or nothing of an incomplete one.
bool recover(const QString &application, const QString &section)
{
    if (!recordExists(application, section))
        return true;
    if (const auto values = completeRecord(application, section)) {
        if (!write(application, section, *values))
            return false;
        flush(application);
    }
    return deleteRecord(application, section);
}

// The registry's name of a value's type.
QString typeName(DWORD type)
{
    switch (type) {
    case REG_NONE:
        return QStringLiteral("REG_NONE");
    case REG_SZ:
        return QStringLiteral("REG_SZ");
    case REG_EXPAND_SZ:
        return QStringLiteral("REG_EXPAND_SZ");
    case REG_BINARY:
        return QStringLiteral("REG_BINARY");
    case REG_DWORD:
        return QStringLiteral("REG_DWORD");
    case REG_DWORD_BIG_ENDIAN:
        return QStringLiteral("REG_DWORD_BIG_ENDIAN");
    case REG_LINK:
        return QStringLiteral("REG_LINK");
    case REG_MULTI_SZ:
        return QStringLiteral("REG_MULTI_SZ");
    case REG_QWORD:
        return QStringLiteral("REG_QWORD");
    default:
        return QStringLiteral("tipo %1").arg(type);
    }
}

// The type of the value of that name in the key, or nothing when the value
// (or the key) is not there.
std::optional<DWORD> valueType(const std::wstring &keyPath, const QString &name)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = REG_NONE;
    const std::wstring valueName = name.toStdWString();
    const LSTATUS s = ::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, nullptr);
    ::RegCloseKey(key);
    if (s != ERROR_SUCCESS)
        return std::nullopt;
    return type;
}

// What a read found: the values, and the keys whose values hold no text.
struct Found {
    QHash<QString, QString> values;
    QHash<QString, UnreadableSetting> unreadable;
};

// The values of the keys in the registry key `section` (the section or its
// record), each replacing what an earlier key gave. With `textOnly`, a
// value is taken only when the registry holds it as text: Qt would answer a
// REG_DWORD as its number, a REG_MULTI_SZ as a list that reads as the empty
// text, a REG_BINARY as its bytes taken for UTF-16 and a REG_EXPAND_SZ with
// its %VARIABLES% as written, none of them a folder that anybody saved; such
// a value is noted as unreadable instead. (Qt itself writes a string as
// REG_SZ, or as REG_BINARY when it holds a NUL, which no folder does.)
void readKey(const QString &application, const QString &section, const QStringList &keys, bool textOnly, Found &found)
{
    const std::wstring keyPath = registryPath(application, section);
    const Store store(application, section);
    for (const QString &key : keys) {
        // The type first: Qt answers no value at all for some types.
        const std::optional<DWORD> type = textOnly ? valueType(keyPath, key) : std::nullopt;
        if (type && *type != REG_SZ) {
            found.values.remove(key);
            found.unreadable.insert(
                key, {key, typeName(*type), QStringLiteral("HKEY_CURRENT_USER\\") + QString::fromStdWString(keyPath)});
            continue;
        }
        const QVariant value = store.settings.value(key);
        if (!value.isValid())
            continue;
        found.unreadable.remove(key);
        found.values.insert(key, value.toString());
    }
}

// The section's values of the keys, and over them those of a complete
// record when one is given.
Found read(const QString &application, const QString &section, const QStringList &keys, bool withRecord, bool textOnly)
{
    Found found;
    readKey(application, section, keys, textOnly, found);
    if (withRecord)
        readKey(application, recordName(section), keys, textOnly, found);
    return found;
}

} // namespace

QStringList getSettings(const QString &application, const QString &section, const QStringList &keys,
                        const QString &defaultValue, QList<UnreadableSetting> *unreadable)
{
    const StoreMutex mutex(application);
    // Without the mutex, or where the hive refuses the repair, the values of
    // a complete record are those of the last save.
    const bool withRecord =
        (!mutex.held || !recover(application, section)) && completeRecord(application, section).has_value();
    const Found found = read(application, section, keys, withRecord, true);
    QStringList result;
    for (const QString &key : keys) {
        result << found.values.value(key, defaultValue);
        if (unreadable && found.unreadable.contains(key))
            unreadable->append(found.unreadable.value(key));
    }
    return result;
}

QString getSetting(const QString &application, const QString &section, const QString &key, const QString &defaultValue)
{
    return getSettings(application, section, {key}, defaultValue).constFirst();
}

bool saveSettings(const QString &application, const QString &section, const QList<Setting> &values)
{
    const StoreMutex mutex(application);
    if (!mutex.held || !recover(application, section))
        return false;
    if (values.size() == 1) {
        if (!write(application, section, values))
            return false;
        flush(application);
        return true;
    }

    QStringList keys;
    for (const Setting &setting : values)
        keys << setting.key;
    // Every value as Qt reads it, whatever its type: a failed save puts the
    // section back as it was.
    const QHash<QString, QString> before = read(application, section, keys, false, false).values;

    // The record, whole, then its mark: until the mark is in, the section is
    // what it was.
    const bool recorded = write(application, recordName(section), values) &&
                          write(application, recordName(section), {{completeMark, QStringLiteral("1")}});
    if (!recorded) {
        deleteRecord(application, section);
        return false;
    }
    flush(application);
    if (!write(application, section, values)) {
        // The section as it was, and no record that would put the refused
        // values in place later.
        Store store(application, section);
        for (const QString &key : std::as_const(keys)) {
            if (before.contains(key))
                store.settings.setValue(key, before.value(key));
            else
                store.settings.remove(key);
        }
        store.settings.sync();
        deleteRecord(application, section);
        return false;
    }
    flush(application);
    // The values are in place: a record that stays repeats them, and the
    // next read or save drops it.
    deleteRecord(application, section);
    return true;
}

bool saveSetting(const QString &application, const QString &section, const QString &key, const QString &value)
{
    return saveSettings(application, section, {{key, value}});
}

QString settingsLocation(const QString &application)
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\") + application;
}

QString getSystemSetting(const QString &application, const QString &section, const QString &key,
                         const QString &defaultValue)
{
    const std::wstring keyPath = registryPath(application, section);
    const std::wstring valueName = key.toStdWString();
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, keyPath.c_str(), valueName.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type,
                       nullptr, &size) != ERROR_SUCCESS)
        return defaultValue;
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    size = DWORD(buffer.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, keyPath.c_str(), valueName.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type,
                       buffer.data(), &size) != ERROR_SUCCESS)
        return defaultValue;
    if (type == REG_DWORD) {
        DWORD number = 0;
        std::memcpy(&number, buffer.data(), sizeof number);
        return QString::number(number);
    }
    return QString::fromWCharArray(buffer.data());
}

QString systemSettingsLocation(const QString &application, const QString &section)
{
    return QStringLiteral("HKEY_LOCAL_MACHINE\\") + QString::fromStdWString(registryPath(application, section));
}

} // namespace platform
