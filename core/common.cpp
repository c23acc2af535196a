#include "core/common.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QLocale>

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

QElapsedTimer timerSinceStart;

void InitializeCommonModule()
{
    timerSinceStart.start();
}

double TimeSinceStartMs()
{
    return timerSinceStart.nsecsElapsed() * 1e-6;
}

QString CompiledAt()
{
    return QString::fromLatin1(__DATE__);
}

std::string Format(const char* format, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (written < 0)
        buffer[0] = '\0';
    return std::string(buffer);
}

namespace {

// General format with 6 significant digits, as printf's "%.6g" in the C locale. std::to_chars
// rounds the exact binary value, so a tie goes to the even digit (976.5625 -> "976.562");
// QString::number in Qt 5.15 rounds such ties up instead. It never depends on the process
// locale, which QCoreApplication sets from the environment. NaN is "nan" whatever its sign bit
// (0.0 / 0.0 yields a negative NaN on x86-64). A zero is "0" whatever its sign bit: -0.0 arises
// from an underflow of a negative product or a zero scaled by a negative factor, and is the
// number 0 all the same.
QString NumberText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (value == 0.0)
        value = 0.0;
    char text[32];
    const std::to_chars_result result =
        std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 6);
    return QString::fromLatin1(text, static_cast<int>(result.ptr - text));
}

// First limit that x lies below picks the divisor; NaN fails every comparison and takes "G".
QString FormatWithBase(double x, double base)
{
    const double k = base;
    const double m = base * base;
    const double g = m * base;
    if (x < k)
        return NumberText(x);
    if (x < m)
        return NumberText(x / k) + QLatin1Char('k');
    if (x < g)
        return NumberText(x / m) + QLatin1Char('M');
    return NumberText(x / g) + QLatin1Char('G');
}

} // namespace

QString FormatG6(double x)
{
    return NumberText(x);
}

QString FormatKMG(double x)
{
    return FormatWithBase(x, 1000.0);
}

QString FormatKMG1024(double x)
{
    return FormatWithBase(x, 1024.0);
}

namespace {

// Decimals that keep three significant digits of a value of magnitude a (a >= 0).
int DecimalsForThreeDigits(double a)
{
    if (a < 10)
        return 2;
    if (a < 100)
        return 1;
    return 0;
}

// a rounded to its decimals, the decimals chosen again when the rounding crossed a step
// (9.996 -> 10.0, not 10.00).
double RoundToThreeDigits(double a, int* decimals)
{
    const auto roundTo = [](double v, int d) {
        const double scale = std::pow(10.0, d);
        return std::round(v * scale) / scale;
    };
    *decimals = DecimalsForThreeDigits(a);
    double rounded = roundTo(a, *decimals);
    const int again = DecimalsForThreeDigits(rounded);
    if (again != *decimals) {
        *decimals = again;
        rounded = roundTo(a, again);
    }
    return rounded;
}

// The number and its SI prefix by the display rule. wholeUnits: a value without prefix is a
// count of whole units and shown without decimals.
void SplitSi(double x, bool wholeUnits, QString* number, QString* prefix)
{
    prefix->clear();
    if (std::isnan(x)) {
        *number = QStringLiteral("nan");
        return;
    }
    if (std::isinf(x)) {
        *number = x > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
        return;
    }
    if (x == 0.0) {
        *number = QStringLiteral("0");
        return;
    }
    static const char* const prefixes[] = {"", "k", "M", "G", "T", "P", "E"};
    constexpr int lastStep = 6;
    double a = std::fabs(x);
    int step = 0;
    while (a >= 1000 && step < lastStep) {
        a /= 1000;
        ++step;
    }
    int decimals = 0;
    double rounded = 0;
    if (step == 0 && wholeUnits) {
        rounded = std::round(a);
    } else {
        rounded = RoundToThreeDigits(a, &decimals);
    }
    if (rounded >= 1000 && step < lastStep) {
        a /= 1000;
        ++step;
        rounded = RoundToThreeDigits(a, &decimals);
    }
    *number = QString::number(x < 0 ? -rounded : rounded, 'f', decimals);
    *prefix = QLatin1String(prefixes[step]);
}

} // namespace

QString FormatSi(double x)
{
    QString number, prefix;
    SplitSi(x, false, &number, &prefix);
    return number + prefix;
}

QString FormatSiUnit(double x, const QString& unit)
{
    QString number, prefix;
    SplitSi(x, false, &number, &prefix);
    return number + QLatin1Char(' ') + prefix + unit;
}

QString FormatBps(double bitsPerSecond)
{
    return FormatSiUnit(bitsPerSecond, QStringLiteral("bps"));
}

QString FormatBytes(double bytes)
{
    QString number, prefix;
    SplitSi(bytes, true, &number, &prefix);
    return number + QLatin1Char(' ') + prefix + QLatin1Char('B');
}

QString FormatFixed3(double x)
{
    if (std::isnan(x))
        return QStringLiteral("nan");
    if (std::isinf(x))
        return x > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    if (x == 0.0)
        return QStringLiteral("0");
    int decimals = 0;
    const double rounded = RoundToThreeDigits(std::fabs(x), &decimals);
    return QString::number(x < 0 ? -rounded : rounded, 'f', decimals);
}

bool ParseWholeNumber(const QString& text, qint64 minimum, qint64 maximum, qint64* value)
{
    const QString trimmed = text.trimmed();
    // toLongLong takes a sign and decimal digits only; its range check refuses what would wrap.
    for (const QChar c : trimmed) {
        if (!c.isDigit() && c != QLatin1Char('-') && c != QLatin1Char('+'))
            return false;
    }
    bool ok = false;
    const qlonglong parsed = trimmed.toLongLong(&ok, 10);
    if (!ok || parsed < minimum || parsed > maximum)
        return false;
    *value = parsed;
    return true;
}

bool ParseDecimalNumber(const QString& text, double* value)
{
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double parsed = c.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

QString QuotedInput(const QString& value)
{
    constexpr int longest = 40;
    QString shown = value;
    // Line breaks of a multi-line field would break the message apart.
    shown.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (shown.size() > longest)
        shown = shown.left(longest) + QStringLiteral("...");
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

QString InputErrorText(const QString& start, const QString& value, const QString& field,
                       const QString& notWhat)
{
    return QStringLiteral("%1: %2 in %3 is not %4").arg(start, QuotedInput(value), field, notWhat);
}

QString BindFailureReason(const QAbstractSocket& socket, const QHostAddress& address)
{
    switch (socket.error()) {
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("the port is in use");
    case QAbstractSocket::SocketAddressNotAvailableError:
        return QStringLiteral("%1 is not an address of this host").arg(address.toString());
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("permission denied (%1)").arg(socket.errorString());
    default:
        return socket.errorString();
    }
}
