#include "support/Files.h"

#include "window/RutasRegistro.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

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

QString storeFile(const QString &home) { return home + QLatin1Char('/') + rutas::aplicacion + QStringLiteral(".conf"); }

} // namespace tqvtest
