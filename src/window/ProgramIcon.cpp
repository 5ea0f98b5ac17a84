#include "window/ProgramIcon.h"

#include <QtCore/QDir>
#include <QtGui/QImageReader>
#include <QtGui/QPixmap>

QIcon iconoPrograma()
{
    // Made once: the application and its window both carry it. One folder
    // per size, named as the icon theme names it ("48x48"). Each file is
    // read as PNG with the format named and no guessing: a reader left to
    // guess, as QIcon::addFile's is, first loads every image-format plugin
    // installed (SVG, JPEG, GIF, ICO and their libraries) to ask whether one
    // of them would rather read PNG, a few milliseconds of start-up and over
    // a megabyte of memory for eight small pictures.
    static const QIcon icon = [] {
        QIcon made;
        const QDir sizes(QStringLiteral(":/tarquelvimostan/icons"));
        for (const QString &size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QImageReader reader(sizes.filePath(size + QStringLiteral("/apps/tarquelvimostan.png")), "png");
            reader.setAutoDetectImageFormat(false);
            const QImage image = reader.read();
            if (!image.isNull())
                made.addPixmap(QPixmap::fromImage(image));
        }
        return made;
    }();
    return icon;
}
