#pragma once

#include "settings/settingsmodel.h"

#include <QWidget>

namespace Ui {
class SettingsConfig;
}

// The "Settings" tab.
class SettingsConfig : public QWidget
{
    Q_OBJECT
public:
    explicit SettingsConfig(QWidget* parent = nullptr);
    ~SettingsConfig() override;

private:
    Ui::SettingsConfig* ui;
    SettingsModel* model;
};
