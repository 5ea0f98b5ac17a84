// The few file operations the removal needs.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace platform
{

// True when a regular file exists at path, or a symbolic link that leads to
// one: the kind of source that copyFile accepts (not a folder, a FIFO, a
// device or a socket).
bool fileExists(const QString &path);

// Copies the whole file at source to destination. The copy is written to a
// temporary file in the destination's folder and then renamed onto the
// destination, replacing an older file there, so that whoever watches the
// folder sees the new file whole or not at all. Where the file system allows
// it the temporary file has no name until it is whole and on disk, so that a
// copy cut short, by a kill or a power cut too, leaves nothing behind;
// elsewhere it is a hidden ".<name>.<random>.part", locked while the copy
// works on it, and each copy first removes such files of this user that no
// copy holds from the destination's folder. Only a regular file is
// copied (a symbolic link is followed to one); any other source is refused
// at once, without waiting and before a byte of it is read. The copy gets
// the source's permission bits (read, write, execute; no set-id or sticky
// bit), whatever the umask. On failure nothing is left behind and an
// automation::AutomationError is raised whose number is the system's error
// code and whose description names the path at fault.
void copyFile(const QString &source, const QString &destination);

// What a small file of the program's own (a cache) holds, read without ever
// waiting: the name is opened without blocking and without following a
// symbolic link, and only a regular file is read, as the opened file itself
// says, so a FIFO, a device, a socket, a folder or a link put at that name
// is never waited on and never read.
struct SmallFile {
    enum class Kind {
        Missing, // nothing at that name
        Regular, // a regular file: data holds its first bytes
        Other,   // something else, or a file that could not be opened
    };
    Kind kind = Kind::Missing;
    QByteArray data;
};
SmallFile readSmallFile(const QString &path, qint64 maxBytes);

} // namespace platform
