// The sample dispatch number that the tests remove, copy and log: sixteen
// characters of the documented form (five digits, four letters, six digits
// and a letter), so that the number check passes it.
#pragma once

#include <QtCore/QString>

namespace tqvtest
{

inline const QString numeroDeEjemplo = QStringLiteral("12345ABCD123456Z");

} // namespace tqvtest
