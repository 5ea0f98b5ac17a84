#include "platform/SettingsStore.h"

#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryFile>

#include <memory>
#include <optional>

namespace platform
{
namespace
{

// Qt's INI format reserves the group "General", in any spelling, for the keys
// at the file's top level: it writes a group "GENERAL" as "[%General]", and a
// new process reads that back as the group "General", where a lookup of
// "GENERAL/..." finds nothing. So on an INI store a section spelled "General"
// in any case is kept at the top level, which Qt writes as "[General]" and
// reads back as written; to a person reading the file it is the general
// section all the same. The Windows registry has no such group and keeps the
// section as named.
bool atTopLevel(const QString &section)
{
#ifdef Q_OS_WIN
    Q_UNUSED(section);
    return false;
#else
    return section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0;
#endif
}

QString path(const QString &section, const QString &key)
{
    return atTopLevel(section) ? key : section + QLatin1Char('/') + key;
}

// The escaped group of the earlier form, as a fresh process reads it.
QString legacyPath(const QString &key) { return QStringLiteral("General/") + key; }

std::unique_ptr<QSettings> openStore(const QString &application)
{
    auto store = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, application);
    // No system-wide file fills in what the user's own store lacks.
    store->setFallbacksEnabled(false);
    return store;
}

bool isSectionHeader(const QByteArray &line) { return line.trimmed().startsWith('['); }

// A value of the earlier "[%General]" form, from well-formed section headers
// only (a damaged header reads as a missing entry). Every save of a process that had
// read such a file wrote a second "[%General]" section ahead of the one it
// had read, so the first section holds the newest values, while Qt, which
// takes the last occurrence of a key, would answer the oldest. The sections
// are handed to Qt's own reader in reverse order, so that its values are
// decoded exactly as Qt wrote them and the newest occurrence of each key wins.
std::optional<QString> legacyValue(const QString &file, const QString &key)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    QList<QByteArray> sections;
    bool inLegacy = false;
    for (const QByteArray &line : in.readAll().split('\n')) {
        if (isSectionHeader(line)) {
            inLegacy = line.trimmed() == "[%General]";
            if (inLegacy)
                sections.prepend(QByteArray());
        }
        if (inLegacy)
            sections.first() += line + '\n';
    }
    if (sections.isEmpty())
        return std::nullopt;
    QTemporaryFile reordered;
    if (!reordered.open()) {
        // No room for the copy: the value Qt reads, the oldest of them,
        // rather than none.
        const QVariant oldest = QSettings(file, QSettings::IniFormat).value(legacyPath(key));
        return oldest.isValid() ? std::optional<QString>(oldest.toString()) : std::nullopt;
    }
    for (const QByteArray &section : std::as_const(sections))
        reordered.write(section);
    reordered.close();
    const QSettings parsed(reordered.fileName(), QSettings::IniFormat);
    const QVariant value = parsed.value(legacyPath(key));
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

} // namespace

QString getSetting(const QString &application, const QString &section, const QString &key, const QString &defaultValue)
{
    const auto store = openStore(application);
    const QVariant value = store->value(path(section, key));
    if (value.isValid())
        return value.toString();
    if (atTopLevel(section) && store->contains(legacyPath(key))) {
        if (const std::optional<QString> legacy = legacyValue(store->fileName(), key))
            return *legacy;
    }
    return defaultValue;
}

bool saveSetting(const QString &application, const QString &section, const QString &key, const QString &value)
{
    const auto store = openStore(application);
    if (atTopLevel(section)) {
        // The next save after an earlier "[%General]" file writes the clean
        // form: the key leaves the escaped group, in each of its spellings.
        store->remove(legacyPath(key));
        store->remove(QStringLiteral("GENERAL/") + key);
    }
    store->setValue(path(section, key), value);
    store->sync();
    return store->status() == QSettings::NoError;
}

QString settingsLocation(const QString &application) { return openStore(application)->fileName(); }

} // namespace platform
