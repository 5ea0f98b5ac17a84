// A copy of a file's bytes that Qt's file classes open by a path and that is
// never on a disk: a resource registered from memory for as long as the copy
// lives. However the process ends, nothing of it is left behind.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace qvx
{

class CopiaEnMemoria
{
public:
    // fileName is the last part of the path (no slashes).
    CopiaEnMemoria(const QByteArray &content, const QString &fileName);
    ~CopiaEnMemoria();
    CopiaEnMemoria(const CopiaEnMemoria &) = delete;
    CopiaEnMemoria &operator=(const CopiaEnMemoria &) = delete;

    bool ok() const { return m_registered; }
    // ":/qvxmain-copia/<n>/<fileName>", a path no other copy of this process
    // ever had: so QSettings, which keeps what it parsed of a path, parses
    // each copy afresh.
    const QString &path() const { return m_path; }

private:
    QByteArray m_rcc;
    QString m_root;
    QString m_path;
    bool m_registered = false;
};

} // namespace qvx
