/*
 * Tests the settings editor form and its table model: the form's layout, the model's rows, flags
 * and headers, and how setData and in-view editing store text and rewrite the settings file. Every
 * test starts from freshly initialized settings with no file at the settings path, and cleanup
 * clears both a file and a directory left at that path. The helpers plant raw bytes over the file
 * and read one entry back through the XML import, so a test can tell whether a save really rewrote
 * the file. Widget tests show the form, wait until it is active, then drive its line editor with
 * key clicks through EditValueCell.
 */
#include "core/common.h"
#include "core/logging.h"
#include "settings/settings.h"
#include "settings/settingsconfig.h"

#include "messageboxcatcher.h"
#include "testenvironment.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QtTest>

namespace {

// Returns true only when the file opens and every byte is written; tests plant "marker" with it,
// so a later read that still finds "marker" proves no save happened.
bool WriteWholeFile(const QString& fileName, const QByteArray& content)
{
    QFile file(fileName);
    // Truncate drops the earlier content, and a short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// The value of one setting as the settings file holds it, with its type name.
QString ValueInFile(const QString& fileName, const QString& name, QString* typeName)
{
    QFile file(fileName);
    // Each failure path returns its own bracketed text, so a failed QCOMPARE shows whether the
    // file, the XML or the entry was missing.
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<no file>");
    QVariantMap pairs;
    try {
        // The import can throw; its message is folded into the returned text instead of aborting
        // the test.
        pairs = SettingsXmlProcedures::ImportSettingsFromXml(&file);
    } catch (const std::exception& e) {
        return QStringLiteral("<unreadable: %1>").arg(QString::fromLatin1(e.what()));
    }
    if (!pairs.contains(name))
        return QStringLiteral("<no entry>");
    *typeName = QString::fromLatin1(pairs.value(name).typeName());
    // toString flattens the value; callers check the type name separately to tell the text "30"
    // from the integer 30.
    return pairs.value(name).toString();
}

} // namespace

// The environment is started once for the whole class, and settingsFile caches the path that every
// test removes, plants or reads.
class Tst_settingsconfig : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formLayout();
    void modelPassesModelTester();
    void modelShape();
    void cellsShowStoredText_data();
    void cellsShowStoredText();
    void setDataStoresTextAndRewritesFile();
    void setDataRejectsOtherRolesAndIndexes();
    void editingInViewStoresText_data();
    void editingInViewStoresText();
    void committingUnchangedValueRewritesFile();
    void integerSettingRefusesOtherText_data();
    void integerSettingRefusesOtherText();
    void integerSettingKeepsTheNumberOnly();
    void unwritableFileKeepsValue();

private:
    // Opens the editor on the value cell of a row, replaces its text and presses Enter.
    bool EditValueCell(QTableView* view, int row, const QString* text, QString* error);

    QString settingsFile;
};

void Tst_settingsconfig::initTestCase()
{
    environment.Start();
    // Read after Start, because the settings path depends on the environment being set up.
    settingsFile = GetSettingsFileName();
}

void Tst_settingsconfig::init()
{
    // The file is removed before InitializeSettings, so no test sees values saved by an earlier
    // one; setDataRejectsOtherRolesAndIndexes relies on the file staying absent.
    QFile::remove(settingsFile);
    InitializeSettings();
}

void Tst_settingsconfig::cleanup()
{
    QFile::remove(settingsFile);
    // unwritableFileKeepsValue leaves a directory at this path if it fails early; rmdir removes
    // it, and both calls simply fail when there is nothing to remove.
    QDir().rmdir(settingsFile);
}

void Tst_settingsconfig::formLayout()
{
    SettingsConfig widget;
    QCOMPARE(widget.objectName(), QStringLiteral("settingsconfig"));
    QCOMPARE(widget.size(), QSize(400, 300));
    QCOMPARE(widget.windowTitle(), QStringLiteral("Form"));

    auto* grid = qobject_cast<QGridLayout*>(widget.layout());
    QVERIFY(grid);
    QCOMPARE(grid->objectName(), QStringLiteral("gridLayout"));
    auto* view = widget.findChild<QTableView*>(QStringLiteral("tableView"));
    QVERIFY(view);
    QVERIFY(grid->itemAtPosition(0, 0));
    QCOMPARE(grid->itemAtPosition(0, 0)->widget(), view);
    QCOMPARE(grid->count(), 1);

    QVERIFY(!view->isCornerButtonEnabled());
    QVERIFY(view->verticalHeader()->isHidden());
    // Default and minimum section sizes are both 200, so the name column can never be narrowed
    // below 200.
    QCOMPARE(view->horizontalHeader()->defaultSectionSize(), 200);
    QCOMPARE(view->horizontalHeader()->minimumSectionSize(), 200);
    QCOMPARE(view->columnWidth(0), 200);
    QVERIFY(qobject_cast<SettingsModel*>(view->model()));
    // Without a parent, the model is not freed through Qt's parent-child deletion.
    QVERIFY2(view->model()->parent() == nullptr, "the widget deletes the model itself");
}

void Tst_settingsconfig::modelPassesModelTester()
{
    SaveSettingsValue(UDPTX_UI_DestinationHost, QStringLiteral("10.0.0.2"));
    SettingsModel model;
    // The tester checks the model's consistency now and again on each signal the model emits while
    // the tester lives.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // setData while the tester is alive makes it check the dataChanged emission as well.
    QVERIFY(model.setData(model.index(UDPRX_MeasurementsIntervalSecs, 1), QStringLiteral("30")));
}

void Tst_settingsconfig::modelShape()
{
    SettingsModel model;
    // One row per setting id; 137 shows that no cell has child rows.
    QCOMPARE(model.rowCount(), 10);
    QCOMPARE(model.columnCount(), 2);
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);

    QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("Name"));
    QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("Value"));
    // Vertical header numbers start at 1, so section 0 shows 1.
    QCOMPARE(model.headerData(0, Qt::Vertical, Qt::DisplayRole), QVariant(1));
    QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());

    const Qt::ItemFlags base = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    for (int row = 0; row < model.rowCount(); ++row) {
        QCOMPARE(model.flags(model.index(row, 0)), base);
        QCOMPARE(model.flags(model.index(row, 1)), base | Qt::ItemIsEditable);
    }
    // An invalid index must never report itself editable.
    QCOMPARE(model.flags(QModelIndex()) & Qt::ItemIsEditable, Qt::ItemFlags());

    // Row r is setting id r, so the names stand in id order.
    for (int row = 0; row < model.rowCount(); ++row)
        QCOMPARE(model.data(model.index(row, 0)).toString(),
                 QString::fromLatin1(SettingsNames::namesById.value(row)));
    // The first and last ids pin down the two ends of the name order.
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("UDPTX_UI_DestinationHost"));
    QCOMPARE(model.data(model.index(9, 0)).toString(),
             QStringLiteral("TestManager_UserDefinedAgentId"));
}

void Tst_settingsconfig::cellsShowStoredText_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");

    QTest::newRow("text") << int(UDPTX_UI_DestinationHost) << QVariant(QStringLiteral("10.0.0.2"))
                          << "10.0.0.2";
    QTest::newRow("integer") << int(UDPTX_UI_DestinationPort) << QVariant(5004) << "5004";
    QTest::newRow("sealed password text shown unchanged")
        << int(TestManager_Password) << QVariant(QStringLiteral("q1w2+/e3R4=="))
        << "q1w2+/e3R4==";
    // An invalid QVariant tells the test to save nothing; a setting never saved shows as empty
    // text.
    QTest::newRow("never stored") << int(TestManager_UserId) << QVariant() << "";
}

void Tst_settingsconfig::cellsShowStoredText()
{
    QFETCH(int, id);
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);

    if (stored.isValid())
        SaveSettingsValue(id, stored);
    SettingsModel model;
    const QModelIndex value = model.index(id, 1);
    // DisplayRole and EditRole give the same text, so the integer 5004 appears as "5004" in both.
    QCOMPARE(model.data(value, Qt::DisplayRole), QVariant(shown));
    QCOMPARE(model.data(value, Qt::EditRole), QVariant(shown));
    QVERIFY(!model.data(value, Qt::ToolTipRole).isValid());
    QVERIFY(!model.data(value, Qt::DecorationRole).isValid());
    QVERIFY(!model.data(model.index(id, 0), Qt::ToolTipRole).isValid());
}

void Tst_settingsconfig::setDataStoresTextAndRewritesFile()
{
    SettingsModel model;
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const QModelIndex cell = model.index(UDPRX_MeasurementsIntervalSecs, 1);

    QVERIFY(model.setData(cell, QStringLiteral("30"), Qt::EditRole));
    // Exactly one dataChanged, whose top-left and bottom-right are both the edited cell.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), cell);
    QCOMPARE(changed.at(0).at(1).value<QModelIndex>(), cell);
    QCOMPARE(GetSettingsInt32Value(UDPRX_MeasurementsIntervalSecs), 30);
    QString type;
    QCOMPARE(ValueInFile(settingsFile, QStringLiteral("UDPRX_MeasurementsIntervalSecs"), &type),
             QStringLiteral("30"));
    // The file keeps the entry as text, yet GetSettingsInt32Value still reads it as 30.
    QCOMPARE(type, QStringLiteral("QString"));

    // The same text again still rewrites the file.
    QVERIFY(WriteWholeFile(settingsFile, "marker"));
    // After the marker, reading "30" back proves setData rewrote the file even though the value
    // was unchanged.
    QVERIFY(model.setData(cell, QStringLiteral("30"), Qt::EditRole));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(ValueInFile(settingsFile, QStringLiteral("UDPRX_MeasurementsIntervalSecs"), &type),
             QStringLiteral("30"));
}

void Tst_settingsconfig::setDataRejectsOtherRolesAndIndexes()
{
    SettingsModel model;
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const QModelIndex cell = model.index(TestManager_UserId, 1);

    QVERIFY(!model.setData(cell, QStringLiteral("x"), Qt::DisplayRole));
    QVERIFY(!model.setData(cell, QStringLiteral("x"), Qt::ToolTipRole));
    QVERIFY(!model.setData(QModelIndex(), QStringLiteral("x"), Qt::EditRole));
    QCOMPARE(changed.count(), 0);
    // Because init removed the file and nothing was accepted, no save created it.
    QVERIFY(!QFile::exists(settingsFile));
    QCOMPARE(GetSettingsStringValue(TestManager_UserId), QString());
}

bool Tst_settingsconfig::EditValueCell(QTableView* view, int row, const QString* text,
                                       QString* error)
{
    // Column 1 is the value column; column 0 holds the names and is not editable.
    const QModelIndex cell = view->model()->index(row, 1);
    view->setCurrentIndex(cell);
    view->edit(cell);
    // The editor is found through the focus, which needs an active window; every caller waits for
    // qWaitForWindowActive first.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (!editor) {
        *error = QStringLiteral("no line editor has the focus");
        return false;
    }
    // The editor must start with the model's EditRole text, otherwise the typed or kept text would
    // not be what the test means.
    if (editor->text() != view->model()->data(cell, Qt::EditRole).toString()) {
        *error = QStringLiteral("editor seeded with '%1'").arg(editor->text());
        return false;
    }
    // A null text commits the seeded text unchanged, as committingUnchangedValueRewritesFile
    // needs.
    if (text) {
        // Ctrl+A then Delete empties the editor before the new text is typed.
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, *text);
    }
    // Enter makes the view commit the editor, which reaches the model's setData.
    QTest::keyClick(editor, Qt::Key_Enter);
    return true;
}

void Tst_settingsconfig::editingInViewStoresText_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("typed");
    // readAsInt is what GetSettingsInt32Value must return afterwards; text that is not a number,
    // such as a host or a password, reads as 0.
    QTest::addColumn<int>("readAsInt");

    QTest::newRow("interval typed as number") << int(UDPRX_MeasurementsIntervalSecs) << "30" << 30;
    QTest::newRow("flag set to 0") << int(UDPRX_SaveToCsvFiles) << "0" << 0;
    QTest::newRow("destination host") << int(UDPTX_UI_DestinationHost) << "192.0.2.7" << 0;
    // Quotes, ampersand and angle brackets check that such characters survive the round trip
    // through the XML file.
    QTest::newRow("password stored as typed") << int(TestManager_Password) << "pa<ss>&w\"rd" << 0;
}

void Tst_settingsconfig::editingInViewStoresText()
{
    QFETCH(int, id);
    QFETCH(QString, typed);
    QFETCH(int, readAsInt);

    // Values saved first give the edits something to replace, for example the flag goes from 1 to
    // 0.
    SaveSettingsValue(UDPRX_SaveToCsvFiles, 1);
    SaveSettingsValue(UDPTX_UI_DestinationHost, QStringLiteral("10.0.0.2"));

    SettingsConfig widget;
    widget.show();
    QApplication::setActiveWindow(&widget);
    QVERIFY(QTest::qWaitForWindowActive(&widget));
    auto* view = widget.findChild<QTableView*>(QStringLiteral("tableView"));
    QVERIFY(view);

    QString error;
    QVERIFY2(EditValueCell(view, id, &typed, &error), qPrintable(error));

    const QString name = QString::fromLatin1(SettingsNames::namesById.value(id));
    QString type;
    // QTRY_COMPARE waits, since the commit can reach the file after the key click returns.
    QTRY_COMPARE(ValueInFile(settingsFile, name, &type), typed);
    QCOMPARE(type, QStringLiteral("QString"));
    QCOMPARE(GetSettingsStringValue(id), typed);
    QCOMPARE(GetSettingsInt32Value(id), readAsInt);
    QCOMPARE(view->model()->data(view->model()->index(id, 1)).toString(), typed);
    // After the commit no editor may remain visible.
    QVERIFY(!view->findChild<QLineEdit*>() || !view->findChild<QLineEdit*>()->isVisible());
}

void Tst_settingsconfig::committingUnchangedValueRewritesFile()
{
    // Stored as an integer here, so the rewrite below can be seen as a change of type.
    SaveSettingsValue(UDPTX_UI_DestinationPort, 5004);

    SettingsConfig widget;
    widget.show();
    QApplication::setActiveWindow(&widget);
    QVERIFY(QTest::qWaitForWindowActive(&widget));
    auto* view = widget.findChild<QTableView*>(QStringLiteral("tableView"));
    QVERIFY(view);

    QVERIFY(WriteWholeFile(settingsFile, "marker"));
    QString error;
    // nullptr commits the seeded "5004" without typing anything.
    QVERIFY2(EditValueCell(view, UDPTX_UI_DestinationPort, nullptr, &error), qPrintable(error));

    // The editor's text replaces the integer: same text, now of type QString.
    QString type;
    QTRY_COMPARE(ValueInFile(settingsFile, QStringLiteral("UDPTX_UI_DestinationPort"), &type),
                 QStringLiteral("5004"));
    QCOMPARE(type, QStringLiteral("QString"));
    QCOMPARE(GetSettingsInt32Value(UDPTX_UI_DestinationPort), 5004);
}

// Text that the readers of an integer setting would take as 0 or as a number out of their range
// is refused: the box names setting, text and range, the record stays in the log, and the old
// value and the file stay as they were.
void Tst_settingsconfig::integerSettingRefusesOtherText_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("allowed");

    // Each allowed text must appear word for word in the refusal message.
    const QString interval = QStringLiteral("a whole number from 0 to 65535 (0: 60 seconds)");
    const QString flag = QStringLiteral("a whole number from 0 to 1");
    QTest::newRow("interval in words") << int(UDPRX_MeasurementsIntervalSecs) << "five seconds" << interval;
    QTest::newRow("interval with its unit") << int(UDPRX_MeasurementsIntervalSecs) << "30s" << interval;
    QTest::newRow("interval negative") << int(UDPRX_MeasurementsIntervalSecs) << "-5" << interval;
    QTest::newRow("interval beyond 16 bits") << int(UDPRX_MeasurementsIntervalSecs) << "65536" << interval;
    QTest::newRow("interval decimal") << int(UDPRX_MeasurementsIntervalSecs) << "2.5" << interval;
    QTest::newRow("CSV flag as a word") << int(UDPRX_SaveToCsvFiles) << "yes" << flag;
    QTest::newRow("CSV flag 2") << int(UDPRX_SaveToCsvFiles) << "2" << flag;
    QTest::newRow("feedback flag") << int(UX_DontAskFeedback) << "true" << flag;
    QTest::newRow("connection flag") << int(TestManager_DisableConnection) << "off" << flag;
    QTest::newRow("destination port 70000") << int(UDPTX_UI_DestinationPort) << "70000"
                                            << "a whole number from 0 to 65535";
    QTest::newRow("bin size in ms") << int(UDPRX_JitterHistogramBinSizeMcs) << "0.5"
                                    << "a whole number from 0 to 2147483647";
}

void Tst_settingsconfig::integerSettingRefusesOtherText()
{
    QFETCH(int, id);
    QFETCH(QString, typed);
    QFETCH(QString, allowed);

    // The value 1 lies inside every range in the table, so it is a valid starting value for each
    // row.
    SaveSettingsValue(id, 1);
    SettingsConfig widget;
    widget.show();
    QApplication::setActiveWindow(&widget);
    QVERIFY(QTest::qWaitForWindowActive(&widget));
    auto* view = widget.findChild<QTableView*>(QStringLiteral("tableView"));
    QVERIFY(view);
    // The marker lets the end of the test prove that the refused edit did not rewrite the file.
    QVERIFY(WriteWholeFile(settingsFile, "marker"));

    MessageBoxCatcher catcher;
    QString error;
    QVERIFY2(EditValueCell(view, id, &typed, &error), qPrintable(error));
    QTRY_COMPARE(catcher.seen, 1);
    // The short wait gives a second box time to appear before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(catcher.seen, 1); // one box, not one per commit
    QCOMPARE(catcher.title, QStringLiteral("Error"));
    const QString name = QString::fromLatin1(SettingsNames::namesById.value(id));
    const QString expected = QStringLiteral("invalid setting: \"%1\" in the value of %2 is not %3")
                                 .arg(typed, name, allowed);
    // startsWith leaves the box free to add text after the required part.
    QVERIFY2(catcher.text.startsWith(expected), qPrintable(catcher.text));
    // The box text must also stand among the last 50 error records.
    QVERIFY2(GetRecentTrace(50, TraceLevelError).contains(catcher.text), qPrintable(GetRecentTrace(50, TraceLevelError)));

    QCOMPARE(GetSettingsInt32Value(id), 1);
    QCOMPARE(view->model()->data(view->model()->index(id, 1)).toString(), QStringLiteral("1"));
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file still holds only the marker, so no save ran.
    QCOMPARE(file.readAll(), QByteArray("marker"));
}

// Accepted numbers are stored without the blanks around them; empty text is what a setting never
// saved reads as, and stays allowed.
void Tst_settingsconfig::integerSettingKeepsTheNumberOnly()
{
    SettingsModel model;
    // The model is used without a view, and the refused signal counts each refusal.
    QSignalSpy refused(&model, &SettingsModel::refused);
    QVERIFY(model.setData(model.index(UDPRX_MeasurementsIntervalSecs, 1), QStringLiteral(" 30 ")));
    QCOMPARE(GetSettingsStringValue(UDPRX_MeasurementsIntervalSecs), QStringLiteral("30"));
    QCOMPARE(GetSettingsInt32Value(UDPRX_MeasurementsIntervalSecs), 30);
    // An empty value is accepted and reads as 0.
    QVERIFY(model.setData(model.index(UDPRX_MeasurementsIntervalSecs, 1), QString()));
    QCOMPARE(GetSettingsInt32Value(UDPRX_MeasurementsIntervalSecs), 0);
    // Text settings take any text.
    QVERIFY(model.setData(model.index(TestManager_UserId, 1), QStringLiteral(" some one ")));
    QCOMPARE(GetSettingsStringValue(TestManager_UserId), QStringLiteral(" some one "));
    QCOMPARE(refused.count(), 0);
    // Refused text makes setData return false and emit refused once, and the earlier value stays.
    QVERIFY(!model.setData(model.index(UDPRX_MeasurementsIntervalSecs, 1), QStringLiteral("five seconds")));
    QCOMPARE(refused.count(), 1);
    QCOMPARE(GetSettingsInt32Value(UDPRX_MeasurementsIntervalSecs), 0);
}

void Tst_settingsconfig::unwritableFileKeepsValue()
{
    // A directory in place of the settings file: the save cannot open it.
    QVERIFY(QDir().mkpath(settingsFile));
    SettingsModel model;
    // The text of the error record one failed save writes.
    const QString record = QStringLiteral("Settings] could not open settings file to write @");
    // The trace already holds records from earlier tests, so the count is compared against its
    // value before the save.
    const int before = GetRecentTrace(TraceListingMaxCount, TraceLevelError).count(record);

    // setData still returns true and the in-memory value changes even though the file could not be
    // written.
    QVERIFY(model.setData(model.index(TestManager_UserId, 1), QStringLiteral("someone")));
    QCOMPARE(GetSettingsStringValue(TestManager_UserId), QStringLiteral("someone"));
    QCOMPARE(GetRecentTrace(TraceListingMaxCount, TraceLevelError).count(record), before + 1);
    // The directory is removed here so that later tests can write the file again.
    QVERIFY(QDir().rmdir(settingsFile));
}

// QTEST_MAIN creates a QApplication, which the widget tests need.
QTEST_MAIN(Tst_settingsconfig)
#include "tst_settingsconfig.moc"
