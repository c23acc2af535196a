// EscapeXml on any bytes: either it refuses a character that XML cannot carry, or its ASCII
// result reads back through a conforming parser, in an attribute and as element text, as the
// text it was given (where that text is well-formed UTF-8).
#include "fuzz/fuzzinit.h"
#include "core/exception.h"
#include "manager/frames.h"

#include <QString>
#include <QXmlStreamReader>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool HoldsWhatXmlCannotCarry(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != 0x9 && byte != 0xA && byte != 0xD)
            return true;
    }
    return text.find("\xef\xbf\xbe") != std::string::npos || text.find("\xef\xbf\xbf") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string escaped;
    try {
        escaped = EscapeXml(text);
    } catch (const Exception&) {
        if (!HoldsWhatXmlCannotCarry(text))
            abort(); // refused a text that XML can carry
        return 0;
    }
    for (const char c : escaped) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            abort(); // not plain printable ASCII
    }
    const QByteArray document = "<a v='" + QByteArray::fromStdString(escaped) + "'>" +
                                QByteArray::fromStdString(escaped) + "</a>";
    QXmlStreamReader reader(document);
    if (!reader.readNextStartElement())
        abort();
    const QString attribute = reader.attributes().value(QLatin1String("v")).toString();
    const QString element = reader.readElementText();
    if (reader.hasError() || attribute != element)
        abort();
    const QString utf8 = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    if (utf8.toUtf8() == QByteArray::fromStdString(text) && attribute != utf8)
        abort(); // well-formed UTF-8 that did not read back
    return 0;
}
