/*
 * Turns a ProgID into a new object. createObject first looks in a process-wide table of factories,
 * keyed by case-folded ProgID, and on a miss searches the plugin folders for a library whose
 * metadata lists it. On either path a null result becomes ErrCannotCreateObject, so the caller
 * never gets a null pointer. The table has no lock: changes to it must not overlap other uses.
 */
#include "automation/AutomationRegistry.h"

#include "automation/FileSystemObject.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>

namespace automation
{
namespace
{

QString key(const QString &progId) { return progId.toCaseFolded(); }

// Built on the first call, so a registration made during static initialization already finds it.
// Inserting an existing key replaces its factory, the file-system one included.
QHash<QString, Factory> &factories()
{
    static QHash<QString, Factory> map{{key(fileSystemObjectProgId), &createFileSystemObject}};
    return map;
}

AutomationError cannotCreate(const QString &progId, const QString &why)
{
    QString text = QStringLiteral("No se puede crear el objeto «%1»").arg(progId);
    if (!why.isEmpty())
        text += QStringLiteral(": ") + why;
    return AutomationError(ErrCannotCreateObject, text);
}

// Qt nests the plugin's own JSON under "MetaData". A missing key yields an empty array, so a
// library without such metadata simply does not match.
bool declares(const QJsonObject &metaData, const QString &progId)
{
    const QJsonArray ids =
        metaData.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("ProgIDs")).toArray();
    for (const auto &id : ids)
        if (key(id.toString()) == key(progId))
            return true;
    return false;
}

ObjectPtr createFromPlugin(const QString &progId)
{
    for (const QString &folder : pluginFolders()) {
        const QDir dir(folder);
        for (const QString &file : dir.entryList(QDir::Files)) {
            if (!QLibrary::isLibrary(file))
                continue;
            // The metadata is read without loading the library, so only the
            // plugin that serves the ProgID is ever loaded. Loaded plugins
            // stay loaded for the life of the process.
            QPluginLoader loader(dir.filePath(file));
            if (!declares(loader.metaData(), progId))
                continue;
            QObject *root = loader.instance();
            auto *plugin = qobject_cast<ComponentPlugin *>(root);
            // Null both when loading failed and when the root object lacks the interface. The
            // first library declaring the ProgID decides: later ones are not tried.
            if (!plugin)
                throw cannotCreate(progId, loader.errorString());
            ObjectPtr object = plugin->create(progId);
            if (!object)
                throw cannotCreate(progId, QString());
            return object;
        }
    }
    throw cannotCreate(progId, QStringLiteral("el componente no está instalado"));
}

} // namespace

ObjectPtr createObject(const QString &progId)
{
    const auto it = factories().constFind(key(progId));
    if (it != factories().constEnd()) {
        ObjectPtr object = (*it)();
        if (!object)
            throw cannotCreate(progId, QString());
        return object;
    }
    return createFromPlugin(progId);
}

void registerFactory(const QString &progId, Factory factory) { factories().insert(key(progId), std::move(factory)); }

void unregisterFactory(const QString &progId) { factories().remove(key(progId)); }

QStringList pluginFolders()
{
#ifdef TQV_TEST_HOOKS
    const QString overridden = qEnvironmentVariable("TARQUELVIMOSTAN_AUTOMATION_PATH");
    // With ":" as separator, "/a::/b" gives "/a" and "/b".
    if (!overridden.isEmpty())
        return overridden.split(QDir::listSeparator(), Qt::SkipEmptyParts);
#endif
    return {QCoreApplication::applicationDirPath() + QStringLiteral("/automation")};
}

} // namespace automation
