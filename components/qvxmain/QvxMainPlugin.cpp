/*
 * Makes a new, separate data-access object per matching request and throws for other ProgIDs.
 */
#include "QvxMainPlugin.h"

#include "QvxMain.h"

automation::ObjectPtr QvxMainPlugin::create(const QString &progId)
{
    // Letter case is ignored; compare() answers 0 on a match.
    if (progId.compare(QLatin1String(qvx::progId), Qt::CaseInsensitive) != 0)
        throw automation::AutomationError(automation::ErrCannotCreateObject,
                                          QStringLiteral("El componente QvxMain no sirve el objeto «%1»").arg(progId));
    return std::make_unique<qvx::QvxMain>();
}
