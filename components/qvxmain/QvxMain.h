// The data-access component: reads its parameter file, opens one connection
// per entity on first request (its transport and its engine's profile chosen
// then) and runs the removal's deletions on it.
#pragma once

#include "Errores.h"
#include "Parametros.h"

#include "platform/Automation.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>

namespace qvx
{

class Transporte;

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
    // Opening an entity's connection: check the parameters, check the
    // options, open on the worker.
    automation::ObjectRef openConnection(const QString &entity);
    const Parametros &comprobarParametros(const QString &entity) const;
    void comprobarOpciones(const Transporte &transporte, const Parametros &p, const QString &entity) const;
    automation::ObjectRef abrirEnElTrabajador(std::unique_ptr<Transporte> transporte, const Parametros &p,
                                              const QString &entity);

    // The thread that opens and uses this instance's connections; made at
    // the first one.
    std::shared_ptr<class Worker> m_worker;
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
