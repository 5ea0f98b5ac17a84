// The environment of the installed program driven by the scripted operator
// (tests/desktop/driver, an input plugin): offscreen, the operator loaded
// from the folder the plugin is built into, typing the number and writing
// its report where asked; nothing of the caller's component path or scale.
#pragma once

#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

namespace tqvtest
{

inline QProcessEnvironment operatorEnvironment(const QString &pluginDir, const QString &informe,
                                               const QString &despacho)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("TARQUELVIMOSTAN_AUTOMATION_PATH"));
    env.remove(QStringLiteral("QT_SCALE_FACTOR"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), pluginDir);
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("tqvoperador"));
    env.insert(QStringLiteral("TQV_OPERADOR_INFORME"), informe);
    env.insert(QStringLiteral("TQV_OPERADOR_DESPACHO"), despacho);
    return env;
}

} // namespace tqvtest
