// What a case of the component asks of its database, on either system: the
// clearance database of one case (ClearanceDb on Linux, on every driver
// path; tqvwin::OdbcBase under Wine, through Wine's odbc32), with rows
// seeded and counted outside the component and the component's parameter
// file pointing at it. The cases written once for both systems
// (support/SharedCases.h) see the database only through this.
#pragma once

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tqvtest
{

class CaseDatabase
{
public:
    virtual ~CaseDatabase() = default;

    // rows(i) rows of the dispatch in the i-th table of the deletion list.
    virtual bool seed(const QString &despacho, const std::function<int(int)> &rows) = 0;
    virtual qlonglong count(const QString &tabla, const QString &columna, const QString &despacho) = 0;
    // Rows of every table of the deletion list.
    virtual qlonglong totalAll() = 0;
    // The first column of the statement's first row, or nullopt with the
    // reason in error.
    virtual std::optional<qlonglong> scalar(const QString &sql, QString *error) = 0;
    // The [HISTORIAL] section's keys that reach this database.
    virtual QString section() const = 0;
    // Writes the component's parameter file.
    virtual void writeIni(const QString &text) const = 0;
    // Whether the component reaches it through an 8-bit (ANSI) ODBC driver,
    // which cannot carry a character outside the BMP.
    virtual bool ansiOdbc() const = 0;

protected:
    CaseDatabase() = default;
    CaseDatabase(const CaseDatabase &) = default;
    CaseDatabase &operator=(const CaseDatabase &) = default;
};

} // namespace tqvtest
