#include "platform/SettingsStore.h"

#include <QtCore/QSettings>

namespace platform
{
namespace
{
QString path(const QString &section, const QString &key) { return section + QLatin1Char('/') + key; }
} // namespace

QString getSetting(const QString &application, const QString &section, const QString &key, const QString &defaultValue)
{
    const QSettings store(QSettings::NativeFormat, QSettings::UserScope, application);
    return store.value(path(section, key), defaultValue).toString();
}

bool saveSetting(const QString &application, const QString &section, const QString &key, const QString &value)
{
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, application);
    store.setValue(path(section, key), value);
    store.sync();
    return store.status() == QSettings::NoError;
}

} // namespace platform
