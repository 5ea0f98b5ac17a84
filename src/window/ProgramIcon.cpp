#include "window/ProgramIcon.h"

#include <QtCore/QDir>

QIcon iconoPrograma()
{
    // Made once: the application and its window both carry it. One folder
    // per size, named as the icon theme names it ("48x48"); the size is
    // given with each file, so that no image is read before it is drawn.
    static const QIcon icon = [] {
        QIcon made;
        const QDir sizes(QStringLiteral(":/tarquelvimostan/icons"));
        for (const QString &size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString file = sizes.filePath(size + QStringLiteral("/apps/tarquelvimostan.png"));
            const QStringList sides = size.split(QLatin1Char('x'));
            const int width = sides.value(0).toInt();
            const int height = sides.value(1).toInt();
            if (QFile::exists(file))
                made.addFile(file, width > 0 && height > 0 ? QSize(width, height) : QSize());
        }
        return made;
    }();
    return icon;
}
