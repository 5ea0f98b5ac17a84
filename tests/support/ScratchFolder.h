// A temporary folder for return-file tests whose own path holds no "IND":
// the IND variant of the copy removes those letters from the source paths,
// and a random folder name that happened to hold them would change what it
// reads.
#pragma once

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <memory>

namespace tqvtest
{

inline std::unique_ptr<QTemporaryDir> scratchFolder(const QString &prefix)
{
    std::unique_ptr<QTemporaryDir> dir;
    do
        dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QLatin1Char('/') + prefix + QStringLiteral("-XXXXXX"));
    while (dir->isValid() && dir->path().contains(QStringLiteral("IND")));
    return dir;
}

} // namespace tqvtest
