// The plugin entry point that serves the ProgID "Corvalith.QvxMain".
#pragma once

#include "platform/Automation.h"

#include <QtCore/QObject>

class QvxMainPlugin final : public QObject, public automation::ComponentPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID AutomationComponentPlugin_iid FILE "qvxmain.json")
    Q_INTERFACES(automation::ComponentPlugin)

public:
    automation::ObjectPtr create(const QString &progId) override;
};
