#include "window/ProgramIcon.h"

#include <QtCore/QDir>

QIcon iconoPrograma()
{
    // One folder per size, named as the icon theme names it ("48x48").
    QIcon icon;
    const QDir sizes(QStringLiteral(":/tarquelvimostan/icons"));
    for (const QString &size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString file = sizes.filePath(size + QStringLiteral("/apps/tarquelvimostan.png"));
        if (QFile::exists(file))
            icon.addFile(file);
    }
    return icon;
}
