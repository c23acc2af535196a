#include "settings/settingsconfig.h"

#include "settings/settings.h"
#include "ui_settingsconfig.h"

namespace {
constexpr int ColumnName = SettingsModel::ColumnName;
}

SettingsConfig::SettingsConfig(QWidget* parent)
    : QWidget(parent), ui(new Ui::SettingsConfig), model(new SettingsModel)
{
    ui->setupUi(this);
    ui->tableView->setModel(model);
    ui->tableView->setColumnWidth(ColumnName, 200);
}

SettingsConfig::~SettingsConfig()
{
    delete ui;
    // The view does not own its model. Deleting it before the view (a child, destroyed later by
    // QWidget) is safe: the view drops a destroyed model.
    delete model;
}
