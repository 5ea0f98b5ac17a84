// What tqv_folders_probe (tests/tqv_folders_probe.cpp), a fresh start of the
// window in a process of its own, printed: the two folders it loaded and the
// message boxes it showed instead of showing them. Each test starts the
// probe its own way (its environment, its bound on the wait); the output is
// read here, once.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tqvtest
{

struct FoldersProbeOutput {
    QString origen, destino;
    QStringList boxes;
};

// The probe prints one "name=value" line per item, the value as hexadecimal
// UTF-8; Windows' line ends are taken as the line's end, and lines of other
// names ("locked") are not items.
FoldersProbeOutput parseFoldersProbe(const QString &output);

} // namespace tqvtest
