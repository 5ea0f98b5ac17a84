// The data-access component: reads its parameter file, opens one Qt SQL
// connection per entity on first request and runs the removal's deletions
// on it.
#pragma once

#include "Errores.h"
#include "Parametros.h"

#include "platform/Automation.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace qvx
{

inline constexpr const char *progId = "Corvalith.QvxMain";

class QvxMain final : public automation::Object
{
public:
    QvxMain();
    ~QvxMain() override;

    automation::Value call(const QString &member, const QVariantList &args) override;

private:
    void loadParameters();
    QVariantMap describeEntity(const QString &entity) const;
    automation::ObjectRef connectionFor(const QString &entity);
    automation::ObjectRef openConnection(const QString &entity);

    int m_instance;
    bool m_loaded = false;
    QString m_file;                               // the parameter file, for messages
    QHash<QString, Parametros> m_entities;        // by case-folded section name
    QHash<QString, automation::ObjectRef> m_open; // by case-folded entity name
    // The error of an entity's failed connection attempt, answered again at
    // once to every later request: the caller waits for a server once.
    QHash<QString, automation::AutomationError> m_failed;
};

} // namespace qvx
