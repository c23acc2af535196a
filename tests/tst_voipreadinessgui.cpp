// The echo servers under the GUI: the main window owns the VoIP objects, and a port that cannot be
// bound shows in an error box that does not wait. Runs in a network namespace of its own where it
// can (root with CAP_SYS_ADMIN), so the fixed ports 5060 and 5062 are free whatever the host runs.

#include "core/common.h"
#include "core/logging.h"
#include "core/mainwindow.h"
#include "manager/managerconnection.h"

#include "netns.h"
#include "testenvironment.h"
#include "udpports.h"
#include "voipsupport.h"

#include <QApplication>
#include <QMessageBox>
#include <QUdpSocket>
#include <QtTest>

namespace {

bool ownNamespace = false;

const std::string switchOn =
    "<?xml version='1.0'?><response><voipReadinessServerTestConfig Enabled='true' /></response>";

QList<QMessageBox*> VisibleMessageBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

} // namespace

class Tst_VoipReadinessGui : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

    bool boundAtStart = false; // by another program of the host

private slots:
    void initTestCase()
    {
        environment.Start();
        ConnectNowhere();
        boundAtStart = UdpPortIsBound(5060) || UdpPortIsBound(5062);
    }
    void cleanupTestCase() { DeinitializeManagerConnection(); }
    void cleanup()
    {
        for (QMessageBox* box : VisibleMessageBoxes())
            delete box;
        if (!boundAtStart) // every test releases the ports
            QVERIFY(!UdpPortIsBound(5060) && !UdpPortIsBound(5062));
    }

    void portTaken_data() { AddTakenPortRows(); }

    // The test manager switches the echo servers on while another program holds a port: the
    // failure is left as a level-3 record and shown in a box that does not wait for anybody, so
    // an unattended agent goes on answering its test manager.
    void portTaken()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(int, takenPort);
        QUdpSocket otherProgram;
        QVERIFY(otherProgram.bind(QHostAddress::Any, static_cast<quint16>(takenPort), QUdpSocket::DontShareAddress));

        MainWindow window;
        const NewRecords records;
        managerConnection->HandleResponseFromServer(switchOn);
        managerConnection->HandleResponseFromServer(switchOn); // asked again while the box is still open

        const int otherPort = takenPort == 5060 ? 5062 : 5060;
        QCOMPARE(records.Count("VOIPS", QStringLiteral("can't bind socket for UDP echo server at port %1").arg(takenPort)), 2);
        QCOMPARE(records.Count("VOIPS", QStringLiteral("can't bind socket for UDP echo server at port %1").arg(otherPort)), 0);
        const QString failure = QStringLiteral("Failed to open local UDP port %1: the port is in use").arg(takenPort);
        QCOMPARE(records.Count("VOIPS", failure, TraceLevelError), 2);
        if (takenPort == 5060) {
            QVERIFY(!UdpPortIsBound(5062));
        } else {
            QVERIFY(UdpPortIsBound(5060));
            QCOMPARE(records.Count("VOIPS", QStringLiteral("creating UDP echo server at port 5060 - successfully bound socket")), 1);
        }

        const QList<QMessageBox*> boxes = VisibleMessageBoxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0)->text(), failure);
        QCOMPARE(boxes.at(0)->windowTitle(), QStringLiteral("Error"));
        QCOMPARE(boxes.at(0)->icon(), QMessageBox::Critical);
        QVERIFY(!boxes.at(0)->isModal());
        QVERIFY(!QApplication::activeModalWidget());
    }

    // The box goes with the main window that showed it.
    void boxGoesWithTheWindow()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QUdpSocket otherProgram;
        QVERIFY(otherProgram.bind(QHostAddress::Any, 5060, QUdpSocket::DontShareAddress));
        {
            MainWindow window;
            managerConnection->HandleResponseFromServer(switchOn);
            QCOMPARE(VisibleMessageBoxes().size(), 1);
        }
        QVERIFY(VisibleMessageBoxes().isEmpty());
    }

    // The main window creates both objects, which take their signals from the manager connection,
    // and deletes them with itself: the echo servers stop and the signals go unhandled again.
    void mainWindowOwnsTheVoipObjects()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        {
            MainWindow window;
            managerConnection->HandleResponseFromServer(switchOn);
            QVERIFY(UdpPortIsBound(5060) && UdpPortIsBound(5062));
        }
        QVERIFY(!UdpPortIsBound(5060) && !UdpPortIsBound(5062));
        const NewRecords records;
        managerConnection->HandleResponseFromServer(switchOn);
        managerConnection->HandleResponseFromServer(
            "<?xml version='1.0'?><response><startVoipReadinessClientTest ServerIP='127.0.0.1' /></response>");
        for (const char* name : {"voipReadinessServerTestConfig", "startVoipReadinessClientTest"})
            QCOMPARE(records.Count("ManagerC", QStringLiteral("Client-side handler is not found for XML element '%1'")
                                                   .arg(QLatin1String(name)),
                                   TraceLevelWarning),
                     1);
        QVERIFY(!UdpPortIsBound(5060));
    }
};

int main(int argc, char** argv)
{
    // Before any thread exists, so that the whole test and its sockets live in the namespace.
    ownNamespace = TestNetns::EnterNewNetworkNamespace();
    QApplication app(argc, argv);
    Tst_VoipReadinessGui test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_voipreadinessgui.moc"
