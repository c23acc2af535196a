#include "settings/settingsconfig.h"

#include "core/errorbox.h"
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
    // Shown once the editor has closed: a modal box opened inside the commit would take the
    // editor's focus, and the focus loss would commit the same text again.
    connect(model, &SettingsModel::refused, this,
            [](const QString& message) { ShowErrorMessageToUser(message.toLatin1().toStdString()); },
            Qt::QueuedConnection);
}

SettingsConfig::~SettingsConfig()
{
    delete ui;
    // The view does not own its model. Deleting it before the view (a child, destroyed later by
    // QWidget) is safe: the view drops a destroyed model.
    delete model;
}
