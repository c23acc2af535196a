#pragma once

#include <QString>
#include <stdexcept>
#include <string>

// The system's error type. A QString message is kept as Latin-1 ('?' for what Latin-1 lacks).
class Exception : public std::runtime_error
{
public:
    explicit Exception(const char* message);
    explicit Exception(const QString& message);
};

// Throws Exception("Assertion failed. Following expression is false: <expr>") when expr is false.
#define NRI_ASSERT(expr)                                                                            \
    do {                                                                                            \
        if (!(expr))                                                                                \
            throw Exception("Assertion failed. Following expression is false: " #expr);          \
    } while (false)

// ShowErrorMessageToUser and HandleException, which show an Exception in a message box, are on
// the GUI side: core/errorbox.h.
