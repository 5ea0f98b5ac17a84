// The sample dispatch number that the tests remove, copy and log: sixteen
// characters of the documented form (five digits, four letters, six digits
// and a letter), so that the number check passes it.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tqvtest
{

inline const QString numeroDeEjemplo = QStringLiteral("12345ABCD123456Z");

// The well-formed texts nearest to a number that holds broken characters
// (lone surrogates, NUL): each broken character read as a quote, a question
// mark, a blank or dropped, and the number cut at its first NUL. A driver or
// an encoder that mangled the number on its way would reach one of these
// rows, which the tests seed beside the number's own.
inline QStringList vecinosBienFormados(const QString &despacho)
{
    QStringList vecinos;
    for (const QString &with : {QStringLiteral("'"), QStringLiteral("?"), QStringLiteral(" "), QString()}) {
        QString v;
        for (const QChar c : despacho)
            v += c.isSurrogate() || c.isNull() ? with : QString(c);
        vecinos << v;
    }
    if (despacho.contains(QChar(0)))
        vecinos << despacho.left(despacho.indexOf(QChar(0)));
    vecinos.removeAll(QString());
    vecinos.removeDuplicates();
    return vecinos;
}

} // namespace tqvtest
