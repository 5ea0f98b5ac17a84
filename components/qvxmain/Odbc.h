// A deletion run straight through ODBC on the handle of Qt's ODBC driver.
// Qt 6.4's driver binds a string with its terminating NUL counted in the
// length, which MariaDB's ODBC driver sends on as part of the value: the
// number would then match no row. Here the length is exactly the value's.
#pragma once

#include <QtCore/QString>

#include <memory>

namespace qvx
{

class OdbcDelete
{
public:
    // Prepares text (one "?" parameter) on the connection handle hdbc.
    // wide: the driver takes UTF-16 values (else UTF-8 bytes, as Qt sends
    // them to an 8-bit driver). Raises an AutomationError with the driver's
    // diagnostics on failure.
    OdbcDelete(void *hdbc, const QString &text, bool wide);
    ~OdbcDelete();
    OdbcDelete(const OdbcDelete &) = delete;
    OdbcDelete &operator=(const OdbcDelete &) = delete;

    // Binds value, executes, and answers the rows the statement deleted.
    qlonglong run(const QString &value);

private:
    void *m_stmt = nullptr;
    bool m_wide;
};

// The handle of an open QODBC connection, or null.
void *odbcHandle(const QVariant &driverHandle);

} // namespace qvx
