#include "CopiaEnMemoria.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QLocale>
#include <QtCore/QResource>
#include <QtCore/QtEndian>

#include <atomic>

namespace qvx
{
namespace
{

// Each copy's folder in the resource tree, never reused in the process.
std::atomic<quint64> copies{0};

void put32(QByteArray &b, quint32 v)
{
    char bytes[4];
    qToBigEndian(v, bytes);
    b.append(bytes, 4);
}

void put16(QByteArray &b, quint16 v)
{
    char bytes[2];
    qToBigEndian(v, bytes);
    b.append(bytes, 2);
}

// The binary resource form that rcc writes and QResource::registerResource
// reads, in its first version: a header, a tree of 14-byte nodes (the root
// folder and one file), the names, and the file's bytes. Numbers are big
// endian; a name is its length, the hash Qt looks it up by, and its UTF-16
// units; a file's bytes follow their length.
QByteArray resourceHolding(const QByteArray &content, const QString &fileName)
{
    constexpr quint32 headerSize = 20, nodeSize = 14;
    constexpr quint16 directory = 0x02;
    const quint32 treeOffset = headerSize;
    const quint32 namesOffset = treeOffset + 2 * nodeSize;
    const auto nameSize = quint32(2 + 4 + 2 * fileName.size());
    const quint32 dataOffset = namesOffset + nameSize;

    QByteArray b;
    b.reserve(qsizetype(dataOffset) + 4 + content.size());
    b.append("qres", 4);
    put32(b, 1); // version
    put32(b, treeOffset);
    put32(b, dataOffset);
    put32(b, namesOffset);
    // The root: a folder whose one child is node 1.
    put32(b, 0);
    put16(b, directory);
    put32(b, 1);
    put32(b, 1);
    // The file, in no particular language, its name and bytes at offset 0.
    put32(b, 0);
    put16(b, 0);
    put16(b, quint16(QLocale::AnyTerritory));
    put16(b, quint16(QLocale::C));
    put32(b, 0);
    put16(b, quint16(fileName.size()));
    put32(b, qt_hash(fileName));
    for (const QChar c : fileName)
        put16(b, c.unicode());
    put32(b, quint32(content.size()));
    b.append(content);
    return b;
}

} // namespace

CopiaEnMemoria::CopiaEnMemoria(const QByteArray &content, const QString &fileName)
    : m_rcc(resourceHolding(content, fileName)), m_root(QStringLiteral("/qvxmain-copia/%1").arg(++copies))
{
    m_registered = QResource::registerResource(reinterpret_cast<const uchar *>(m_rcc.constData()), m_root);
    m_path = QLatin1Char(':') + m_root + QLatin1Char('/') + fileName;
}

CopiaEnMemoria::~CopiaEnMemoria()
{
    if (m_registered)
        QResource::unregisterResource(reinterpret_cast<const uchar *>(m_rcc.constData()), m_root);
}

} // namespace qvx
