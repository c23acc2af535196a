/*
 * Tests the crash handler in two ways: CrashLineForSignal is checked directly against a table of
 * signal numbers and si_code values, and the program at CRASHCHILD_PATH is run as a child in modes
 * that crash it, signal it from outside, or make its pthread_create lookup fail. Each child run
 * goes through StartChild, waits for start and finish within ChildTimeoutMs, then reads stderr and
 * expects a normal exit with code 1 and the handler's line. Describe turns the child's end state
 * and stderr into the message of every failing QVERIFY2. The line constants serve both the table
 * and the child runs, so one text is checked both ways.
 */
#include "core/crashhandler.h"

#include <QProcess>
#include <QtTest>

#include <signal.h>
#include <sys/types.h>

namespace {

// Expected handler lines, compared byte for byte both with CrashLineForSignal results and with a
// child's stderr, so any change in the handler's wording must be made here too.
const char* const intDivLine = "Caught SIGFPE: (integer divide by zero)";
const char* const segvLine = "Caught SIGSEGV: Segmentation Fault";
const char* const abrtLine = "Caught SIGABRT: usually caused by an abort() or assert()";
const char* const termLine = "Caught SIGTERM: a termination request was sent to the program";
const char* const intLine = "Caught SIGINT: Interactive attention signal, (usually ctrl+c)";
const char* const fpeOtherLine = "Caught SIGFPE: Arithmetic Exception";
const char* const illOtherLine = "Caught SIGILL: Illegal Instruction";

// Sanitizer builds start slowly and the stack overflow walks 8 MiB of guard-checked frames.
constexpr int ChildTimeoutMs = 120000;

// Packs the child's exit status, exit code, QProcess error and whole stderr into one string, so a
// failed check shows how the child ended.
QString Describe(const QProcess& child, const QByteArray& stdErr)
{
    // stderr fills %4 in the last arg call, so any %-sequence inside it is never replaced by a
    // later call.
    return QStringLiteral("exit status %1, exit code %2, process error %3, stderr:\n%4")
        .arg(child.exitStatus() == QProcess::NormalExit ? "normal" : "crashed")
        .arg(child.exitCode())
        .arg(child.error())
        .arg(QString::fromLocal8Bit(stdErr));
}

// Runs the crash child with the mode as its only argument; stdout stays apart from stderr so
// stderr can be compared whole without the child's "ready" mixed in.
void StartChild(QProcess* child, const QString& mode)
{
    // CRASHCHILD_PATH must expand to a string literal for QStringLiteral to accept it.
    child->setProgram(QStringLiteral(CRASHCHILD_PATH));
    child->setArguments({mode});
    child->setProcessChannelMode(QProcess::SeparateChannels);
    child->start(QIODevice::ReadOnly);
}

} // namespace

// QtTest runs each _data slot to build rows, then runs the slot of the same name once per row,
// where QFETCH reads that row's columns.
class Tst_crashhandler : public QObject
{
    Q_OBJECT

private slots:
    void lineForSignal_data();
    void lineForSignal();
    void fatalEvent_data();
    void fatalEvent();
    void signalFromOutside_data();
    void signalFromOutside();
    void threadsStartWhenTheLookupFails();
};

// Each row pairs a signal number and si_code with the line CrashLineForSignal must return, or with
// a null QByteArray when it must return nullptr.
void Tst_crashhandler::lineForSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("line"); // null: the handler names no such signal

    // si_code values of a signal sent by kill(2) and by tgkill(2)/raise(3).
    const int siUser = 0;
    const int siTkill = -6;

    // For SIGINT, SIGABRT, SIGSEGV and SIGTERM the line ignores the code: kill, raise and kernel
    // codes all expect the same text.
    QTest::newRow("SIGINT from kill") << SIGINT << siUser << QByteArray(intLine);
    QTest::newRow("SIGINT from raise") << SIGINT << siTkill << QByteArray(intLine);
    QTest::newRow("SIGABRT from abort") << SIGABRT << siTkill << QByteArray(abrtLine);
    QTest::newRow("SIGABRT code 1") << SIGABRT << 1 << QByteArray(abrtLine);
    QTest::newRow("SIGSEGV unmapped address") << SIGSEGV << 1 << QByteArray(segvLine);
    QTest::newRow("SIGSEGV access rights") << SIGSEGV << 2 << QByteArray(segvLine);
    QTest::newRow("SIGSEGV from kill") << SIGSEGV << siUser << QByteArray(segvLine);
    QTest::newRow("SIGTERM from kill") << SIGTERM << siUser << QByteArray(termLine);
    QTest::newRow("SIGTERM code 3") << SIGTERM << 3 << QByteArray(termLine);

    // SIGFPE codes 1 to 8 each get their own parenthesised text; code 1 gives intDivLine, the same
    // text the intdiv child run must print.
    QTest::newRow("SIGFPE FPE_INTDIV") << SIGFPE << 1 << QByteArray(intDivLine);
    QTest::newRow("SIGFPE FPE_INTOVF") << SIGFPE << 2 << QByteArray("Caught SIGFPE: (integer overflow)");
    QTest::newRow("SIGFPE FPE_FLTDIV")
        << SIGFPE << 3 << QByteArray("Caught SIGFPE: (floating-point divide by zero)");
    QTest::newRow("SIGFPE FPE_FLTOVF")
        << SIGFPE << 4 << QByteArray("Caught SIGFPE: (floating-point overflow)");
    QTest::newRow("SIGFPE FPE_FLTUND")
        << SIGFPE << 5 << QByteArray("Caught SIGFPE: (floating-point underflow)");
    QTest::newRow("SIGFPE FPE_FLTRES")
        << SIGFPE << 6 << QByteArray("Caught SIGFPE: (floating-point inexact result)");
    QTest::newRow("SIGFPE FPE_FLTINV")
        << SIGFPE << 7 << QByteArray("Caught SIGFPE: (floating-point invalid operation)");
    QTest::newRow("SIGFPE FPE_FLTSUB")
        << SIGFPE << 8 << QByteArray("Caught SIGFPE: (subscript out of range)");
    // Codes outside 1 to 8, including the sent codes 0 and -6, fall back to the general arithmetic
    // line rather than to no line.
    QTest::newRow("SIGFPE other code 9") << SIGFPE << 9 << QByteArray(fpeOtherLine);
    QTest::newRow("SIGFPE other code 14") << SIGFPE << 14 << QByteArray(fpeOtherLine);
    QTest::newRow("SIGFPE from kill") << SIGFPE << siUser << QByteArray(fpeOtherLine);
    QTest::newRow("SIGFPE from raise") << SIGFPE << siTkill << QByteArray(fpeOtherLine);

    // SIGILL follows the same scheme as SIGFPE: codes 1 to 8 are named one by one.
    QTest::newRow("SIGILL ILL_ILLOPC") << SIGILL << 1 << QByteArray("Caught SIGILL: (illegal opcode)");
    QTest::newRow("SIGILL ILL_ILLOPN") << SIGILL << 2 << QByteArray("Caught SIGILL: (illegal operand)");
    QTest::newRow("SIGILL ILL_ILLADR")
        << SIGILL << 3 << QByteArray("Caught SIGILL: (illegal addressing mode)");
    QTest::newRow("SIGILL ILL_ILLTRP") << SIGILL << 4 << QByteArray("Caught SIGILL: (illegal trap)");
    QTest::newRow("SIGILL ILL_PRVOPC") << SIGILL << 5 << QByteArray("Caught SIGILL: (privileged opcode)");
    QTest::newRow("SIGILL ILL_PRVREG")
        << SIGILL << 6 << QByteArray("Caught SIGILL: (privileged register)");
    QTest::newRow("SIGILL ILL_COPROC") << SIGILL << 7 << QByteArray("Caught SIGILL: (coprocessor error)");
    QTest::newRow("SIGILL ILL_BADSTK")
        << SIGILL << 8 << QByteArray("Caught SIGILL: (internal stack error)");
    // Any other SIGILL code, sent ones included, falls back to illOtherLine.
    QTest::newRow("SIGILL other code 9") << SIGILL << 9 << QByteArray(illOtherLine);
    QTest::newRow("SIGILL from kill") << SIGILL << siUser << QByteArray(illOtherLine);
    QTest::newRow("SIGILL from raise") << SIGILL << siTkill << QByteArray(illOtherLine);

    // Signals the handler does not name get nullptr whatever the code: SIGBUS with code 1, signal
    // 0, a negative number and SIGRTMIN all expect no line.
    QTest::newRow("SIGHUP is not named") << SIGHUP << siUser << QByteArray();
    QTest::newRow("SIGUSR1 is not named") << SIGUSR1 << siUser << QByteArray();
    QTest::newRow("SIGBUS is not named") << SIGBUS << 1 << QByteArray();
    QTest::newRow("SIGKILL is not named") << SIGKILL << siUser << QByteArray();
    QTest::newRow("signal 0 is not named") << 0 << 0 << QByteArray();
    QTest::newRow("negative signal is not named") << -1 << 0 << QByteArray();
    QTest::newRow("real-time signal is not named") << SIGRTMIN << siUser << QByteArray();
}

// A null expected line means the result must be nullptr; otherwise the returned C string is copied
// into a QByteArray and compared whole.
void Tst_crashhandler::lineForSignal()
{
    QFETCH(int, signal);
    QFETCH(int, code);
    QFETCH(QByteArray, line);

    const char* text = CrashLineForSignal(signal, code);
    if (line.isNull()) {
        // The returned text is the failure message, so a wrongly named signal shows what was
        // printed.
        QVERIFY2(text == nullptr, text);
        return;
    }
    QVERIFY(text != nullptr);
    QCOMPARE(QByteArray(text), line);
}

// Each row runs the child until it dies in the named way; the handler must leave exactly its
// line on stderr and end the process with a normal exit of status 1.
void Tst_crashhandler::fatalEvent_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("line");
    // False where the C++ run time writes its own account of the exception before aborting.
    QTest::addColumn<bool>("lineIsAllOfStderr");

    // Each mode is an argument the child understands; intdiv must end in SIGFPE with code 1, hence
    // intDivLine.
    QTest::newRow("integer division by zero") << "intdiv" << QByteArray(intDivLine) << true;
    // The stack overflow rows expect the SIGSEGV line to be printed although the faulting thread's
    // stack is used up.
    QTest::newRow("stack overflow") << "stackoverflow" << QByteArray(segvLine) << true;
    // Every thread needs an alternate stack of its own: the main thread's serves only it.
    QTest::newRow("stack overflow on a QThread")
        << "qthreadstackoverflow" << QByteArray(segvLine) << true;
    QTest::newRow("stack overflow on a std::thread")
        << "stdthreadstackoverflow" << QByteArray(segvLine) << true;
    // The stack stays for what runs after the start routine: thread-local and key destructors.
    QTest::newRow("stack overflow in a thread_local destructor")
        << "tlsdestructoroverflow" << QByteArray(segvLine) << true;
    QTest::newRow("stack overflow in a pthread key destructor")
        << "keydestructoroverflow" << QByteArray(segvLine) << true;
    // A write through a null pointer must give the same SIGSEGV line as an overflow.
    QTest::newRow("write through null pointer") << "nullwrite" << QByteArray(segvLine) << true;
    // ud2 raises SIGILL with ILL_ILLOPN on x86-64 Linux.
    QTest::newRow("undefined instruction")
        << "illegalinstruction" << QByteArray("Caught SIGILL: (illegal operand)") << true;
    // Raised signals expect the code-independent lines for SIGTERM and SIGINT and the fallback
    // lines for SIGFPE and SIGILL, like the raise rows of lineForSignal_data.
    QTest::newRow("raised SIGTERM") << "sigterm" << QByteArray(termLine) << true;
    QTest::newRow("raised SIGINT") << "sigint" << QByteArray(intLine) << true;
    QTest::newRow("raised SIGFPE") << "sigfpe" << QByteArray(fpeOtherLine) << true;
    QTest::newRow("raised SIGILL") << "sigill" << QByteArray(illOtherLine) << true;
    QTest::newRow("std::abort") << "abort" << QByteArray(abrtLine) << true;
    // Only this row lets other text precede the handler's line; fatalEvent checks it by position
    // and count instead.
    QTest::newRow("uncaught Exception") << "uncaught" << QByteArray(abrtLine) << false;
}

// stderr is read only after the child has finished, so the comparison sees everything it wrote.
void Tst_crashhandler::fatalEvent()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, line);
    QFETCH(bool, lineIsAllOfStderr);

    QProcess child;
    StartChild(&child, mode);
    QVERIFY2(child.waitForStarted(ChildTimeoutMs), qPrintable(child.errorString()));
    QVERIFY2(child.waitForFinished(ChildTimeoutMs), qPrintable(child.errorString()));
    const QByteArray stdErr = child.readAllStandardError();
    const QString description = Describe(child, stdErr);

    // A normal exit with code 1 shows the handler ended the process itself; death by the signal
    // would show as a crash exit.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(description));
    QVERIFY2(child.exitCode() == 1, qPrintable(description));
    if (lineIsAllOfStderr) {
        // The whole of stderr must be the one line and its newline.
        QCOMPARE(stdErr, line + '\n');
    } else {
        // The handler's line comes last, once, and whole.
        QVERIFY2(stdErr.endsWith('\n' + line + '\n'), qPrintable(description));
        // A second copy of the line would mean the handler ran twice.
        QVERIFY2(stdErr.count(line) == 1, qPrintable(description));
        // The run time's account must still be there, before the handler's line.
        QVERIFY2(stdErr.contains("crashchild: nobody catches this"), qPrintable(description));
    }
}

// Signals sent by kill(2) to a child that is waiting, not raised from inside it.
void Tst_crashhandler::signalFromOutside_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("termination request") << SIGTERM << QByteArray(termLine);
    QTest::newRow("interrupt, as from ctrl+c") << SIGINT << QByteArray(intLine);
}

// The child runs in sleep mode and is signalled only once it reports ready, so the signal cannot
// arrive before the handler is in place.
void Tst_crashhandler::signalFromOutside()
{
    QFETCH(int, signal);
    QFETCH(QByteArray, line);

    QProcess child;
    StartChild(&child, QStringLiteral("sleep"));
    QVERIFY2(child.waitForStarted(ChildTimeoutMs), qPrintable(child.errorString()));
    // The child says "ready" only after its handler is installed.
    QByteArray stdOut;
    // stdout can arrive in pieces, so the bytes are gathered until "ready\n" shows up, the child
    // stops running, or a wait times out.
    while (!stdOut.contains("ready\n") && child.state() == QProcess::Running) {
        if (child.waitForReadyRead(ChildTimeoutMs))
            stdOut += child.readAllStandardOutput();
        else
            break;
    }
    // An exact match also rejects extra stdout; on failure the message carries stderr to show why
    // the child never got ready.
    QVERIFY2(stdOut == "ready\n", qPrintable(Describe(child, child.readAllStandardError())));

    // processId is a qint64, narrowed to pid_t for kill; a return of 0 means the signal was sent.
    QCOMPARE(::kill(static_cast<pid_t>(child.processId()), signal), 0);
    QVERIFY2(child.waitForFinished(ChildTimeoutMs), qPrintable(child.errorString()));
    const QByteArray stdErr = child.readAllStandardError();
    const QString description = Describe(child, stdErr);

    QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(description));
    QVERIFY2(child.exitCode() == 1, qPrintable(description));
    // The handler's line must be the whole of stderr, as in the rows of fatalEvent with nothing
    // else written.
    QCOMPARE(stdErr, line + '\n');
}

// Looking up the C library's pthread_create by name fails: threads still start, before the
// handler is installed and after, and one started after it still gets its line on a fault.
// Before, every thread creation failed (EAGAIN), so the first thread ended the process.
void Tst_crashhandler::threadsStartWhenTheLookupFails()
{
#if defined(__SANITIZE_THREAD__)
    // The fallback reaches the C library's pthread_create itself, past ThreadSanitizer's
    // interceptor, and a thread its run time did not see starting makes it fail.
    QSKIP("ThreadSanitizer needs every thread started through its interceptor");
#endif
    QProcess child;
    StartChild(&child, QStringLiteral("lookupfails"));
    QVERIFY2(child.waitForStarted(ChildTimeoutMs), qPrintable(child.errorString()));
    QVERIFY2(child.waitForFinished(ChildTimeoutMs), qPrintable(child.errorString()));
    const QByteArray stdErr = child.readAllStandardError();
    const QString description = Describe(child, stdErr);
    // stdout is read after the exit; it holds the child's own report of threads run before the
    // handler and of the failed lookup.
    const QByteArray stdOut = child.readAllStandardOutput();
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // This skip comes after the child has already run and finished, so only the checks below are
    // left out.
    QSKIP("clang sanitizer builds start threads without the hook");
#endif
#endif
    // On failure the message shows the actual stdout followed by the exit state and stderr.
    QVERIFY2(stdOut == "threads ran before the handler, lookup failed\n", qPrintable(stdOut + '\n' + description));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 1, qPrintable(description));
    // A fault on a thread started after the handler must still give exactly the SIGSEGV line.
    QCOMPARE(stdErr, QByteArray(segvLine) + '\n');
}

// Supplies main with a QCoreApplication and no GUI; the moc include below is needed because
// Q_OBJECT classes live in this .cpp.
QTEST_GUILESS_MAIN(Tst_crashhandler)
#include "tst_crashhandler.moc"

