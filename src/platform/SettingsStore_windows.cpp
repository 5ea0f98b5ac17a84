#include "platform/SettingsStore.h"

#include <QtCore/QSettings>

// The registry keeps each application's store under the user's hive, one key
// per section: organization <application>, application <section>, so that
// HKEY_CURRENT_USER\Software\<application>\<section> holds the section's
// keys as values of their own, where a person looking with the registry
// editor finds them. The registry has no reserved group name and no file to
// wait on, and each value is written on its own, whole or not at all.

namespace platform
{
namespace
{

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

} // namespace

QStringList getSettings(const QString &application, const QString &section, const QStringList &keys,
                        const QString &defaultValue)
{
    Store store(application, section);
    QStringList result;
    for (const QString &key : keys) {
        const QVariant value = store.settings.value(key);
        result << (value.isValid() ? value.toString() : defaultValue);
    }
    return result;
}

QString getSetting(const QString &application, const QString &section, const QString &key, const QString &defaultValue)
{
    return getSettings(application, section, {key}, defaultValue).constFirst();
}

bool saveSettings(const QString &application, const QString &section, const QList<Setting> &values)
{
    Store store(application, section);
    if (store.settings.status() != QSettings::NoError || !store.settings.isWritable())
        return false;
    for (const Setting &setting : values)
        store.settings.setValue(setting.key, setting.value);
    store.settings.sync();
    return store.settings.status() == QSettings::NoError;
}

bool saveSetting(const QString &application, const QString &section, const QString &key, const QString &value)
{
    return saveSettings(application, section, {{key, value}});
}

QString settingsLocation(const QString &application)
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\") + application;
}

} // namespace platform
