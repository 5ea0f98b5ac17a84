/*
 * Reads, writes and lists files for comparison in tests, reporting failure through the returned
 * value instead of stopping the test.
 */
#include "support/Files.h"

#include "window/RutasRegistro.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

namespace tqvtest
{

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        // isDir() follows links but the iterator does not enter them, so a linked folder appears
        // as one entry without its contents. Keys start with the folder as given, so two snapshots
        // compare only when taken of the same folder.
        out.insert(p, it.fileInfo().isDir() ? QByteArray("<folder>") : readAll(p));
    }
    return out;
}

QJsonObject parseObject(const QByteArray &line)
{
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(line, &e);
    // Valid JSON such as [1] parses without error but is no object; it warns too, and object()
    // then answers an empty one.
    if (e.error != QJsonParseError::NoError || !d.isObject())
        qWarning() << "not a JSON object:" << e.errorString() << line.left(300);
    return d.object();
}

QString storeFile(const QString &home) { return home + QLatin1Char('/') + rutas::aplicacion + QStringLiteral(".conf"); }

} // namespace tqvtest
