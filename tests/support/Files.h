// Small file helpers the tests share.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tqvtest
{

// Files and folders inside a folder, hidden ones included, sorted.
QStringList entries(const QString &folder);
// The file's bytes; empty when it cannot be read.
QByteArray readAll(const QString &path);
// The file's bytes; "<missing>" when it cannot be read, so that a missing
// file never compares equal to an empty one.
QByteArray readFile(const QString &path);
bool writeAll(const QString &path, const QByteArray &bytes);
// Every folder and file under a folder, files with their contents.
QMap<QString, QByteArray> snapshot(const QString &folder);
// One line of JSON as an object; an empty one, with a warning, when the line
// is not a JSON object.
QJsonObject parseObject(const QByteArray &line);

// The settings store the window writes under the settings home: the file
// named after the application of src/window/RutasRegistro.h.
QString storeFile(const QString &home);

} // namespace tqvtest
