// The few file operations the removal needs.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace platform
{

// True when a regular file exists at path, or a symbolic link that leads to
// one: the kind of source that copyFile accepts (not a folder, a FIFO, a
// device or a socket).
bool fileExists(const QString &path);

// The name under which the entry that path names is stored in its folder,
// as the folder lists it: on a file system that ignores case (FAT, NTFS, SMB)
// it may differ from the name asked for in its letters' case. Empty when
// nothing is stored under that name.
QString storedName(const QString &path);

// The whole file at source, copied into a temporary file in the
// destination's folder and not yet put in place. Where the file system
// allows it the temporary file has no name until it is put in place, so
// that a copy cut short, by a kill or a power cut too, leaves nothing
// behind; elsewhere it is a hidden ".<name>.<random>.part", locked while the
// copy works on it, and each copy first removes such leftovers of its own
// destination's name that no copy holds. Only a regular file is copied (a
// symbolic link is followed to one); any other source is refused at once,
// without waiting and before a byte of it is read. A source that another
// program holds open for writing (where the system can tell: always on
// Windows; on Linux where it grants a lease on the file), or whose size or
// modification time changed while it was read, is refused: it was not
// whole. The copy gets the source's permission bits (read, write, execute;
// no set-id or sticky bit), whatever the umask. On failure nothing is left
// behind and an automation::AutomationError is raised whose number is the
// system's error code and whose description names the path at fault. A
// pending copy that is not put in place is removed when it is destroyed.
class PendingCopy
{
public:
    PendingCopy(const QString &source, const QString &destination);
    ~PendingCopy();
    PendingCopy(const PendingCopy &) = delete;
    PendingCopy &operator=(const PendingCopy &) = delete;

    // The name under which the file read is stored in the source's folder,
    // taken from the folder's listing and checked against the open file, so
    // that it is the name of the very bytes copied.
    const QString &sourceStoredName() const;
    const QString &destination() const;

    // Puts the copy in place under the destination's name, replacing an
    // older file there, so that whoever watches the folder sees the new file
    // whole or not at all.
    void commit();

    struct State;

private:
    std::unique_ptr<State> d;
    friend void commitPair(PendingCopy &first, PendingCopy &second);
};

// Puts two pending copies in place as one pair: both or neither. The first
// goes in place first; an older file of its name is set aside under a hidden
// name of our form until the second is in place too, and put back if the
// second cannot be, so that a failure leaves the destination as it was. A
// crash between the two leaves the first new file beside the second's older
// file, and the second's whole copy and the first's older file under hidden
// names that the next copy of those names removes.
void commitPair(PendingCopy &first, PendingCopy &second);

// Copies the whole file at source to destination: a PendingCopy put in place.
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
