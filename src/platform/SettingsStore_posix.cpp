#include "platform/SettingsStore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QLockFile>
#include <QtCore/QSettings>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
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

// How long a read or a save waits for another process's save of the same
// store: a save then reports failure, a read goes on without the lock.
constexpr int lockWaitMs = 1000;

// The age after which a lock file that nobody holds any more is taken over.
// Qt's lock holder keeps a native lock (flock) on its lock file, which the
// system lets go when the holder dies, however it dies, and Qt removes a lock
// file it judges stale only once it has taken that native lock itself: a
// live holder's file is never removed, whatever its age. The age only
// guards the instant between the holder's creation of the file and its
// taking the native lock; past it, a file without a native lock (an empty
// one left by a kill in that instant, or one naming a process that is gone)
// belongs to nobody. Qt's own default, 30 s, kept every save failing that
// long after such a kill.
constexpr int staleLockMs = 500;

// The store's file. A QSettings object reads its file as it is made, and the
// read of a FIFO waits for a writer that may never come; so QSettings is
// asked instead for the file of a name beneath the store's own path, which
// it only looks for: below a file, or below nothing, nothing can exist. The
// folder of that name is the store, wherever QSettings keeps the user's
// files (XDG_CONFIG_HOME, or a path a test set).
QString storeFile(const QString &application, QSettings::Scope scope = QSettings::UserScope)
{
    const QSettings probe(QSettings::NativeFormat, scope, application + QStringLiteral(".conf/-"));
    return QFileInfo(probe.fileName()).path();
}

// The lock that QSettings itself takes around a write of the store, so that
// two saves, of this program or of any Qt program, never interleave their
// reading and writing, and a read under it never sees a store that another
// writer is still writing in place.
struct StoreLock {
    QLockFile file;
    bool held = false;
    StoreLock(const QString &store, int waitMs) : file(store + QStringLiteral(".lock"))
    {
        file.setStaleLockTime(staleLockMs);
        held = file.tryLock(waitMs);
    }
};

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

// A copy of bytes in memory, with no name in any folder, for Qt's own INI
// reader: the system frees it with the process, however the process ends.
// Qt reads it through the process's own descriptor path. The real store is
// never opened by a QSettings object: Qt keeps each settings file cached per
// process, with any change that its write did not get to disk still pending,
// and any later QSettings object on that file would write such a change
// after all. Qt also answers a file from its cache when its size and
// modification time are those it read last; the descriptor's number comes
// round again, so each copy is given a modification time of its own, never
// given to another copy of this process.
class MemoryCopy
{
public:
    explicit MemoryCopy(const QByteArray &bytes)
    {
        static std::atomic<qint64> stamp{0};
        m_fd = ::memfd_create("tqv-ajustes", MFD_CLOEXEC);
        if (m_fd < 0)
            return;
        qint64 written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.constData() + written, size_t(bytes.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            written += n;
        }
        const timespec when{946684800 + stamp.fetch_add(1), 0};
        const timespec times[2] = {when, when};
        if (::futimens(m_fd, times) != 0)
            return;
        m_path = QStringLiteral("/proc/self/fd/%1").arg(m_fd);
    }
    ~MemoryCopy()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MemoryCopy(const MemoryCopy &) = delete;
    MemoryCopy &operator=(const MemoryCopy &) = delete;

    // Empty when the copy could not be made.
    const QString &path() const { return m_path; }

private:
    int m_fd = -1;
    QString m_path;
};

bool isSectionHeader(const QByteArray &line) { return line.trimmed().startsWith('['); }

// The values of the earlier "[%General]" form, from well-formed section
// headers only (a damaged header reads as a missing entry). Every save of a
// process that had read such a file wrote a second "[%General]" section ahead
// of the one it had read, so the first section holds the newest values,
// while Qt, which takes the last occurrence of a key, would answer the
// oldest. The sections are handed to Qt's own reader in reverse order, so
// that its values are decoded exactly as Qt wrote them and the newest
// occurrence of each key wins.
void legacyValues(const QByteArray &bytes, const QStringList &keys, QHash<QString, QString> &found)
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
        return;
    QByteArray reordered;
    for (const QByteArray &section : std::as_const(sections))
        reordered += section;
    const MemoryCopy copy(reordered);
    if (copy.path().isEmpty())
        return;
    const QSettings parsed(copy.path(), QSettings::IniFormat);
    for (const QString &key : keys) {
        const QVariant value = parsed.value(legacyPath(key));
        if (value.isValid())
            found.insert(key, value.toString());
    }
}

// The values of those keys that the bytes hold, all from one parse of them.
QHash<QString, QString> valuesIn(const QByteArray &bytes, const QString &section, const QStringList &keys)
{
    QHash<QString, QString> found;
    const MemoryCopy copy(bytes);
    if (copy.path().isEmpty())
        return found;
    const QSettings parsed(copy.path(), QSettings::IniFormat);
    QStringList legacy;
    for (const QString &key : keys) {
        const QVariant value = parsed.value(path(section, key));
        if (value.isValid())
            found.insert(key, value.toString());
        else if (atTopLevel(section) && parsed.contains(legacyPath(key)))
            legacy << key;
    }
    if (!legacy.isEmpty())
        legacyValues(bytes, legacy, found);
    return found;
}

// The file that a save replaces: the store, or what its links lead to, as
// QSaveFile finds it, so that a store kept as a link to a file elsewhere
// stays a link.
QString finalFile(const QString &store)
{
    QFileInfo info(store);
    int depth = 128;
    while (--depth && info.isSymLink())
        info.setFile(info.symLinkTarget());
    return depth > 0 ? info.filePath() : store;
}

// The names of the private files that a save makes beside the file it
// replaces: "<store>.ajustes-<pid>-<n>", and the lock and temporary files that
// Qt makes beside such a file, which all begin with that name.
QString scratchPrefix(const QString &store) { return QFileInfo(store).fileName() + QStringLiteral(".ajustes-"); }

// Removes what a save killed in its middle left beside the store. Only a
// holder of the store's lock makes or uses such files, so while this process
// holds it every one of them is a leftover.
void removeLeftovers(const QString &store)
{
    QStringList folders{QFileInfo(store).path()};
    const QString target = QFileInfo(finalFile(store)).path();
    if (target != folders.constFirst())
        folders << target;
    for (const QString &path : std::as_const(folders)) {
        const QDir folder(path);
        const QStringList names =
            folder.entryList({scratchPrefix(store) + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names)
            QFile::remove(folder.filePath(name));
    }
}

// Replaces the store, in one rename, with its bytes and the values stored,
// as Qt's INI writer writes them. Qt's writer works only on a file of a name
// in a folder that it can write (it puts its lock and its temporary file
// beside it), so the work is done on a private file beside the file to
// replace, made under the store's lock: once Qt has written it whole and on
// disk, it is renamed onto the store. A failure, or a kill, at any moment
// leaves the store as it was; the next holder of the lock removes what a
// kill left. Each private file has a name never used before in this process
// (a counter in it), so that no cached state of an earlier one can stand for
// it.
bool replaceWithValues(const QString &store, const QByteArray &bytes, const QString &section,
                       const QList<Setting> &values)
{
    static std::atomic<quint64> counter{0};
    const QString target = finalFile(store);
    const bool replacing = QFileInfo::exists(target);
    // A store that its owner made read-only is refused, as QSaveFile
    // refuses it, though its folder would let a rename replace it. Asked of
    // the process as it runs (its effective rights), not of its real user.
    if (replacing && ::faccessat(AT_FDCWD, QFile::encodeName(target).constData(), W_OK, AT_EACCESS) != 0)
        return false;
    const QString scratch = QFileInfo(target).dir().filePath(
        scratchPrefix(store) + QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(counter++));
    bool ok = false;
    {
        QFile copy(scratch);
        ok = copy.open(QIODevice::WriteOnly | QIODevice::Truncate) && copy.write(bytes) == bytes.size() &&
             copy.flush() && (!replacing || copy.setPermissions(QFile::permissions(target)));
    }
    if (ok) {
        QSettings edited(scratch, QSettings::IniFormat);
        for (const Setting &setting : values) {
            if (atTopLevel(section)) {
                // The next save after an earlier "[%General]" file writes the
                // clean form: the key leaves the escaped group, in each of
                // its spellings.
                edited.remove(legacyPath(setting.key));
                edited.remove(QStringLiteral("GENERAL/") + setting.key);
            }
            edited.setValue(path(section, setting.key), setting.value);
        }
        edited.sync();
        ok = edited.status() == QSettings::NoError;
    }
    ok = ok && ::rename(QFile::encodeName(scratch).constData(), QFile::encodeName(target).constData()) == 0;
    removeLeftovers(store);
    return ok;
}

} // namespace

// An INI store's entries carry no type of their own: none is reported
// unreadable.
QStringList getSettings(const QString &application, const QString &section, const QStringList &keys,
                        const QString &defaultValue, QList<UnreadableSetting> *)
{
    const QString file = storeFile(application);
    // Read under the lock where it can be had, so that a writer that writes
    // the file in place is never read half done. Where it cannot (a store
    // on a read-only disk, a folder not yet made, a holder that does not let
    // go), the one reading of the file is still whole: every save replaces
    // the file by a rename.
    std::optional<StoreLock> lock;
    if (readStore(file).state == StoreBytes::Read)
        lock.emplace(file, lockWaitMs);
    if (lock && lock->held)
        removeLeftovers(file);
    const StoreBytes store = readStore(file);
    QHash<QString, QString> found;
    if (store.state == StoreBytes::Read && !store.bytes.isEmpty())
        found = valuesIn(store.bytes, section, keys);
    QStringList result;
    for (const QString &key : keys)
        result << found.value(key, defaultValue);
    return result;
}

QString getSetting(const QString &application, const QString &section, const QString &key, const QString &defaultValue)
{
    return getSettings(application, section, {key}, defaultValue).constFirst();
}

bool saveSettings(const QString &application, const QString &section, const QList<Setting> &values)
{
    const QString file = storeFile(application);
    // A store that is there but is no regular file is not replaced: it is
    // reported as not written, and stays as it is.
    if (readStore(file).state == StoreBytes::Unusable)
        return false;
    if (!QDir().mkpath(QFileInfo(file).path()))
        return false;
    // A holder that does not let go (stopped, or hung on a slow disk) makes
    // this save fail after a while, never wait for ever.
    const StoreLock lock(file, lockWaitMs);
    if (!lock.held)
        return false;
    removeLeftovers(file);
    const StoreBytes before = readStore(file);
    if (before.state == StoreBytes::Unusable)
        return false;
    return replaceWithValues(file, before.bytes, section, values);
}

bool saveSetting(const QString &application, const QString &section, const QString &key, const QString &value)
{
    return saveSettings(application, section, {{key, value}});
}

QString settingsLocation(const QString &application) { return storeFile(application); }

// The machine's file is IT's, replaced as a whole by its tools: it is read
// once, without a lock and without waiting on anything but a regular file.
QString getSystemSetting(const QString &application, const QString &section, const QString &key,
                         const QString &defaultValue)
{
    const StoreBytes store = readStore(storeFile(application, QSettings::SystemScope));
    if (store.state != StoreBytes::Read || store.bytes.isEmpty())
        return defaultValue;
    return valuesIn(store.bytes, section, {key}).value(key, defaultValue);
}

QString systemSettingsLocation(const QString &application, const QString &)
{
    return storeFile(application, QSettings::SystemScope);
}

} // namespace platform
