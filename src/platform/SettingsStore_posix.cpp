#include "platform/SettingsStore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>
#include <QtCore/QSaveFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryFile>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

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
// section all the same. (The Windows registry has no such group: its store
// is SettingsStore_windows.cpp.)
bool atTopLevel(const QString &section) { return section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0; }

QString path(const QString &section, const QString &key)
{
    return atTopLevel(section) ? key : section + QLatin1Char('/') + key;
}

// The escaped group of the earlier form, as a fresh process reads it.
QString legacyPath(const QString &key) { return QStringLiteral("General/") + key; }

// How long a save waits for another process's save of the same store before
// it is reported as failed.
constexpr int lockWaitMs = 1000;

// The store's file. A QSettings object reads its file as it is made, and the
// read of a FIFO waits for a writer that may never come; so QSettings is
// asked instead for the file of a name beneath the store's own path, which
// it only looks for: below a file, or below nothing, nothing can exist. The
// folder of that name is the store, wherever QSettings keeps the user's
// files (XDG_CONFIG_HOME, or a path a test set).
QString storeFile(const QString &application)
{
    const QSettings probe(QSettings::NativeFormat, QSettings::UserScope, application + QStringLiteral(".conf/-"));
    return QFileInfo(probe.fileName()).path();
}

struct StoreBytes {
    enum State { Absent, Read, Unusable } state = Unusable;
    QByteArray bytes;
};

// The store's bytes, read without waiting: anything but a regular file (a
// folder, a FIFO, a socket, a device) is unusable and is never opened for
// reading, and what is read is checked again on the open descriptor, so that
// a name swapped for a FIFO in between answers at once as well.
StoreBytes readStore(const QString &file)
{
    const QByteArray name = QFile::encodeName(file);
    struct stat st;
    if (::stat(name.constData(), &st) != 0)
        return {errno == ENOENT ? StoreBytes::Absent : StoreBytes::Unusable, {}};
    if (!S_ISREG(st.st_mode))
        return {};
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {errno == ENOENT ? StoreBytes::Absent : StoreBytes::Unusable, {}};
    StoreBytes result;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        result.state = StoreBytes::Read;
        char buffer[1 << 14];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                result.bytes.append(buffer, n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                result = {};
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

// A private file holding a copy of the store's bytes, for Qt's own INI
// reader and writer to work on. The real store is never opened by a
// QSettings object: Qt keeps each settings file cached per process, with any
// change that its write did not get to disk still pending, and any later
// QSettings object on that file would write such a change after all. Each
// copy has a name never used before in this process (a counter in it), so
// that no cached state of an earlier copy can stand for it.
std::unique_ptr<QTemporaryFile> scratchCopy(const QByteArray &bytes)
{
    static std::atomic<quint64> counter{0};
    auto copy = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/tqv-ajustes-%1-%2-XXXXXX.conf")
                                                                        .arg(QCoreApplication::applicationPid())
                                                                        .arg(counter.fetch_add(1)));
    if (!copy->open() || copy->write(bytes) != bytes.size() || !copy->flush())
        return nullptr;
    // The name is given now (Qt may have made the file without one), and the
    // file is closed, so that QSettings reads it whole from its name.
    if (copy->fileName().isEmpty())
        return nullptr;
    copy->close();
    return copy;
}

bool isSectionHeader(const QByteArray &line) { return line.trimmed().startsWith('['); }

// A value of the earlier "[%General]" form, from well-formed section headers
// only (a damaged header reads as a missing entry). Every save of a process that had
// read such a file wrote a second "[%General]" section ahead of the one it
// had read, so the first section holds the newest values, while Qt, which
// takes the last occurrence of a key, would answer the oldest. The sections
// are handed to Qt's own reader in reverse order, so that its values are
// decoded exactly as Qt wrote them and the newest occurrence of each key wins.
std::optional<QString> legacyValue(const QByteArray &bytes, const QString &key)
{
    QList<QByteArray> sections;
    bool inLegacy = false;
    for (const QByteArray &line : bytes.split('\n')) {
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
    QByteArray reordered;
    for (const QByteArray &section : std::as_const(sections))
        reordered += section;
    const std::unique_ptr<QTemporaryFile> copy = scratchCopy(reordered);
    if (!copy)
        return std::nullopt;
    const QSettings parsed(copy->fileName(), QSettings::IniFormat);
    const QVariant value = parsed.value(legacyPath(key));
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> valueIn(const QByteArray &bytes, const QString &section, const QString &key)
{
    const std::unique_ptr<QTemporaryFile> copy = scratchCopy(bytes);
    if (!copy)
        return std::nullopt;
    const QSettings parsed(copy->fileName(), QSettings::IniFormat);
    const QVariant value = parsed.value(path(section, key));
    if (value.isValid())
        return value.toString();
    if (atTopLevel(section) && parsed.contains(legacyPath(key)))
        return legacyValue(bytes, key);
    return std::nullopt;
}

// The store's bytes with the value stored, as Qt's INI writer writes them.
std::optional<QByteArray> withValue(const QByteArray &bytes, const QString &section, const QString &key,
                                    const QString &value)
{
    const std::unique_ptr<QTemporaryFile> copy = scratchCopy(bytes);
    if (!copy)
        return std::nullopt;
    {
        QSettings edited(copy->fileName(), QSettings::IniFormat);
        if (atTopLevel(section)) {
            // The next save after an earlier "[%General]" file writes the
            // clean form: the key leaves the escaped group, in each of its
            // spellings.
            edited.remove(legacyPath(key));
            edited.remove(QStringLiteral("GENERAL/") + key);
        }
        edited.setValue(path(section, key), value);
        edited.sync();
        if (edited.status() != QSettings::NoError)
            return std::nullopt;
    }
    QFile written(copy->fileName());
    if (!written.open(QIODevice::ReadOnly))
        return std::nullopt;
    return written.readAll();
}

} // namespace

QString getSetting(const QString &application, const QString &section, const QString &key, const QString &defaultValue)
{
    const StoreBytes store = readStore(storeFile(application));
    if (store.state != StoreBytes::Read || store.bytes.isEmpty())
        return defaultValue;
    return valueIn(store.bytes, section, key).value_or(defaultValue);
}

bool saveSetting(const QString &application, const QString &section, const QString &key, const QString &value)
{
    const QString file = storeFile(application);
    // A store that is there but is no regular file is not replaced: it is
    // reported as not written, and stays as it is.
    if (readStore(file).state == StoreBytes::Unusable)
        return false;
    if (!QDir().mkpath(QFileInfo(file).path()))
        return false;
    // The lock that QSettings itself takes around a write of this file, so
    // that two saves, of this program or of any Qt program, never interleave
    // their reading and writing. A holder that does not let go (stopped, or
    // hung on a slow disk) makes this save fail after a while, never wait for
    // ever.
    QLockFile lock(file + QStringLiteral(".lock"));
    if (!lock.tryLock(lockWaitMs))
        return false;
    const StoreBytes before = readStore(file);
    if (before.state == StoreBytes::Unusable)
        return false;
    const std::optional<QByteArray> after = withValue(before.bytes, section, key, value);
    if (!after)
        return false;
    // Written beside the store and renamed onto it once whole and on disk:
    // a failed write leaves the store as it was, and nothing of it pending.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    if (out.write(*after) != after->size())
        return false; // the unfinished copy goes with `out`
    return out.commit();
}

QString settingsLocation(const QString &application) { return storeFile(application); }

} // namespace platform
