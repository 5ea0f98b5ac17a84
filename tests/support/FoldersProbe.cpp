/*
 * Turns the probe's printed lines into a struct; a folder printed twice keeps its last value,
 * while boxes accumulate in order.
 */
#include "support/FoldersProbe.h"

#include <QtCore/QByteArray>

namespace tqvtest
{

FoldersProbeOutput parseFoldersProbe(const QString &output)
{
    FoldersProbeOutput r;
    for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString name = line.section(QLatin1Char('='), 0, 0);
        // For "origen=2f746d70" and a carriage return, trimmed() drops the return and the
        // hexadecimal decodes to "/tmp".
        const QString value =
            QString::fromUtf8(QByteArray::fromHex(line.section(QLatin1Char('='), 1).trimmed().toLatin1()));
        if (name == QLatin1String("origen"))
            r.origen = value;
        else if (name == QLatin1String("destino"))
            r.destino = value;
        else if (name == QLatin1String("box"))
            r.boxes << value;
    }
    return r;
}

} // namespace tqvtest
