#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>
#include <string>

class QAbstractSocket;
class QHostAddress;

// Monotonic clock started once by InitializeCommonModule(); every "time since start" reads it.
extern QElapsedTimer timerSinceStart;

void InitializeCommonModule();

// Milliseconds (with fractions) since InitializeCommonModule().
double TimeSinceStartMs();

// The build date as the compiler gives it, e.g. "Nov 16 2016"; doubles as the version text.
QString CompiledAt();

// printf-style formatting into a 4096-byte stack buffer; output beyond 4095 characters is cut.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// General format with 6 significant digits (printf's "%.6g" in the C locale); "nan" for NaN.
QString FormatG6(double x);

// Number texts with k/M/G suffixes in general format (6 significant digits): powers of 1000 and
// powers of 1024.
QString FormatKMG(double x);
QString FormatKMG1024(double x);

// Display texts of figures that change at every refresh (rates, volumes, jitter). One rule:
// powers of 1000 (k = 1000, as in kbps and packet rates), the number scaled into 1..999 and
// written with three significant digits and the decimals that step fixes (1.50, 64.0, 512), so
// a steady figure does not jitter on screen; below 1 two decimals (0.12). A value that rounds up
// to the next step takes that step's prefix (999.7 -> "1.00k"). Zero is "0"; NaN "nan".
// Not for stored files: CSV numbers and XML reports keep their own formats.
QString FormatSi(double x);                           // "8.19k", "41.7", "0.12", "1.50M"
QString FormatSiUnit(double x, const QString& unit);  // "64.0 kbps", "500 bps"
QString FormatBps(double bitsPerSecond);              // FormatSiUnit(x, "bps")
QString FormatBytes(double bytes);                    // "775 B", "1.23 kB": whole bytes below 1000
QString FormatFixed3(double x);                       // no prefix: "0.12", "12.3", "123", "4567"

// Reading numbers that people type. Leading and trailing white space is ignored; nothing else
// is: no group separators, no units, C-locale decimal point.
// A whole decimal number within minimum..maximum.
bool ParseWholeNumber(const QString& text, qint64 minimum, qint64 maximum, qint64* value);
// A finite decimal number ("1.5", "64", "0.25").
bool ParseDecimalNumber(const QString& text, double* value);

// The message for a typed value that is refused: start, then what was typed, where, and what is
// allowed, e.g. 'invalid targetPacketsPerSecond: "abc" in packets/second is not a whole number
// from 1 to 10000000'. A long value is cut, so that the message stays readable.
QString InputErrorText(const QString& start, const QString& value, const QString& field,
                       const QString& notWhat);
// The value as such a message quotes it.
QString QuotedInput(const QString& value);

// Why a bind of socket to address failed, for the user: "the port is in use", "192.0.2.1 is not
// an address of this host", or the system's text.
QString BindFailureReason(const QAbstractSocket& socket, const QHostAddress& address);
