// The journal's file: one line at a time appended whole to a file of the
// user's own, or not at all; and the other private files kept beside it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace platform
{

// Appends one line (a line feed is added) to the file with one write to a
// descriptor opened for append, holding the file's exclusive lock, then
// flushes it to the disk. Creates missing folders 0700 and the file 0600.
//
// Only a file of the user's own is written: the file's folder must be the
// user's (its group and other bits are taken away), and the file must be a
// regular file of the user's with one name only and no group or other bits.
// Anything else is refused, never changed; everything is checked on the
// open descriptors, the file opened relative to the folder checked, so that
// a name swapped in between leads nowhere. On Windows the folders and the
// file this call makes get an access list for the user alone, and a file
// already there must be owned by the user with an access list that lets in
// no one else but SYSTEM and the Administrators group.
//
// The lock is waited for at most lockWait, calling whileWaiting between
// tries; past that the line is not written. On failure nothing of the line
// stays in the file, nothing this call created stays behind (but for a file
// it created that another writer took the lock of first, which is that
// writer's now), and the answer is the cause, in Spanish or as the system
// gives it; empty on success.
//
// With flush given, the line is written (and so kept through the end of the
// process) but not yet flushed to the disk: *flush receives the flush, to be
// called once, from any thread, answering the cause of a failure or empty.
// A line whose later flush fails stays in the file, as its lock is gone by
// then. Where the system offers no flush apart from the writer's handle,
// the line is flushed here and *flush answers empty.
QString appendPrivateLine(const QString &file, const QByteArray &line, std::chrono::milliseconds lockWait,
                          const std::function<void()> &whileWaiting = {}, std::function<QString()> *flush = nullptr);

// Reading back under the writer's rules: what appendPrivateLine would not
// write to is not read either, so that a link or a file of someone else's
// put in the journal's folder is never taken for the user's records.

// Whether the folder is one appendPrivateLine would write in: a folder, not
// a link to one, of the user's own (on Windows: a folder). Its group and
// other bits are left as they are: the reader changes nothing. Answers why
// not, in the writer's words, or empty.
QString checkPrivateFolder(const QString &folder);

// Opens for reading a file that appendPrivateLine would append to: checked
// on the open descriptor, opened relative to the folder checked (on POSIX)
// without following a link and without waiting on a FIFO, a regular file of
// the user's own with one name and no access for anyone else. Answers why
// not, in the writer's words, or empty with the file open in out;
// *notPrivate tells a file refused by those rules from one that could not be
// opened (missing, not readable, an error of the system).
QString openPrivateFileForReading(const QString &file, QFile &out, bool *notPrivate = nullptr);

// --- A file written piece by piece, under the journal's rules ------------

// One private file kept open and locked while its writer appends to it, as
// appendPrivateLine does for one line: created 0600 (on Windows with an
// access list for the user alone) in a folder of the user's own, never
// through a link, checked on the open descriptor, and held under the file's
// exclusive lock until it is closed, so that no other writer or a second
// run ever mixes its bytes into it. Not for use from two threads at once.
class PrivateFileWriter
{
public:
    PrivateFileWriter();
    // Lets go of the lock and closes; nothing is flushed here.
    ~PrivateFileWriter();
    PrivateFileWriter(const PrivateFileWriter &) = delete;
    PrivateFileWriter &operator=(const PrivateFileWriter &) = delete;

    // Opens the file, making it and the folders missing on its way, and
    // takes its lock, waiting at most lockWait and calling whileWaiting
    // between tries. A file that already holds data is refused: each file
    // has one writer, once. Answers the cause of a failure, in the
    // journal's words, or empty; on failure nothing this call made stays.
    QString open(const QString &file, std::chrono::milliseconds lockWait,
                 const std::function<void()> &whileWaiting = {});
    // Appends the bytes at the file's end with one write. A write that
    // fails or stops short is cut back off again, so the file ends where it
    // did before the call. Answers the cause, or empty.
    QString append(const QByteArray &data);
    // Takes what was written to the disk (fsync; FlushFileBuffers).
    QString flush();
    // Lets go of the lock and closes the file.
    void close();
    bool isOpen() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A file that removeOldPrivateFiles took away.
struct RemovedPrivateFile {
    QString name;       // its name in the folder
    QDateTime modified; // its last write, which made it old enough
};

// Removes from the folder the files for which ownName holds whose last write
// was before `before`, and only those that appendPrivateLine would write to:
// a regular file of the user's own, with one name, no access for anyone
// else, not a link (a link is never followed: it is left alone, as is its
// target). Each is checked on its open descriptor, and one whose lock
// another writer holds is left for a later start. The folder must be one
// checkPrivateFolder accepts. With approve given, it is asked about each
// file once the file is checked and locked, just before it goes, and a file
// it answers false for stays (so that the caller can put the removal on
// record first, and keep a file whose removal could not be recorded).
// Answers what was removed; what was left for not being the user's alone,
// or could not be removed, is named in refused, "name: why".
QList<RemovedPrivateFile>
removeOldPrivateFiles(const QString &folder, const std::function<bool(const QString &name)> &ownName,
                      const QDateTime &before, QStringList *refused = nullptr,
                      const std::function<bool(const RemovedPrivateFile &file)> &approve = {});

} // namespace platform
