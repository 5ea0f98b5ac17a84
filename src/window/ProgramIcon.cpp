#include "window/ProgramIcon.h"

#include <QtCore/QDir>
#include <QtGui/QIconEngine>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>

#include <memory>
#include <optional>

namespace
{

// The picture files, one a size.
struct Archivo {
    QSize tamano;
    QString ruta;
};

// Reads the pictures only when one is first drawn or handed to the window
// system. On a platform that never shows the icon, offscreen, nothing is
// read; elsewhere the reading happens when the window system asks for it,
// not while the program starts. Each file is read as PNG with the format
// named and no guessing: a reader left to guess, as QIcon::addFile's is,
// first loads every image-format plugin installed (SVG with Qt Svg, JPEG,
// GIF, ICO) to ask whether one of them would rather read PNG, a few
// milliseconds and over a megabyte of memory for eight small pictures.
class IconoAlPintar final : public QIconEngine
{
public:
    explicit IconoAlPintar(QList<Archivo> archivos)
        : m_archivos(std::move(archivos)), m_leido(std::make_shared<std::optional<QIcon>>())
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icono().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icono().pixmap(size, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icono().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        // The pictures are for the normal look; the others are made from
        // them when drawn, as for any icon built from pixmaps.
        QList<QSize> tamanos;
        if (mode == QIcon::Normal && state == QIcon::Off)
            for (const Archivo &a : std::as_const(m_archivos))
                tamanos.append(a.tamano);
        return tamanos;
    }
    bool isNull() override { return m_archivos.isEmpty(); }
    QString key() const override { return QStringLiteral("tarquelvimostan"); }
    QIconEngine *clone() const override { return new IconoAlPintar(*this); }

private:
    const QIcon &icono()
    {
        if (!*m_leido) {
            QIcon hecho;
            for (const Archivo &a : std::as_const(m_archivos)) {
                QImageReader reader(a.ruta, "png");
                reader.setAutoDetectImageFormat(false);
                const QImage image = reader.read();
                if (!image.isNull())
                    hecho.addPixmap(QPixmap::fromImage(image));
            }
            *m_leido = std::move(hecho);
        }
        return **m_leido;
    }

    QList<Archivo> m_archivos;
    // Shared by the copies that Qt makes of the engine: read once for all.
    std::shared_ptr<std::optional<QIcon>> m_leido;
};

} // namespace

QIcon iconoPrograma()
{
    // Made once: the application and its window both carry it. One folder
    // per size, named as the icon theme names it ("48x48").
    static const QIcon icon = [] {
        QList<Archivo> archivos;
        const QDir sizes(QStringLiteral(":/tarquelvimostan/icons"));
        for (const QString &size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString file = sizes.filePath(size + QStringLiteral("/apps/tarquelvimostan.png"));
            const QStringList sides = size.split(QLatin1Char('x'));
            const QSize tamano(sides.value(0).toInt(), sides.value(1).toInt());
            if (!tamano.isEmpty() && QFile::exists(file))
                archivos.append({tamano, file});
        }
        return QIcon(new IconoAlPintar(std::move(archivos)));
    }();
    return icon;
}
