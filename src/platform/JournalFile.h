// The journal's file: one line at a time appended whole to a file of the
// user's own, or not at all.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <chrono>
#include <functional>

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

} // namespace platform
