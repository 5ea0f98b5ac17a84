// The component as the deletion reaches it: created from its ProgID through
// the automation layer, the statement set through one connection reference
// and executed through the one that the next request answers.
#pragma once

#include "support/ClearanceDb.h"

#include "automation/AutomationRegistry.h"

#include <QtTest/QTest>

namespace tqvtest
{

inline automation::ObjectPtr newQvx() { return automation::createObject(QStringLiteral("Corvalith.QvxMain")); }

inline automation::ObjectRef historial(automation::Object &qvx)
{
    return qvx.call(QStringLiteral("getDataConnectionByEntity"), {QStringLiteral("HISTORIAL")}).object;
}

inline QVariant ejecutar(automation::Object &qvx, const QString &sql)
{
    historial(qvx)->setProperty(QStringLiteral("sql"), sql);
    return historial(qvx)->call(QStringLiteral("ejecutar"), {}).data;
}

// Hands the connection the statements that the next ejecutar calls run.
inline void anunciar(automation::Object &qvx, const QStringList &sentencias)
{
    historial(qvx)->call(QStringLiteral("anunciar"), {QVariant(sentencias)});
}

// The error that fn raises; nullopt when it raises none.
template <typename Fn> std::optional<automation::AutomationError> errorOf(Fn &&fn)
{
    try {
        fn();
    } catch (const automation::AutomationError &e) {
        return e;
    }
    return std::nullopt;
}

} // namespace tqvtest

// An automation error where none is expected fails the case with its number
// and text, instead of ending the whole test program.
#define TQV_TRY(statement)                                                                                             \
    do {                                                                                                               \
        try {                                                                                                          \
            statement;                                                                                                 \
        } catch (const automation::AutomationError &e) {                                                               \
            QFAIL(qPrintable(QStringLiteral("AutomationError %1: %2").arg(e.number()).arg(e.description())));          \
        }                                                                                                              \
    } while (0)
