/*
 * Builds and parses the two byte layouts of the manager protocol, and escapes text for XML. A
 * request frame puts the length first and then the flag, while a response chunk puts the flag
 * first. Both have a 5-byte header, and a set flag means the payload goes through E2 or D2. Each
 * decoder checks the header size and the length field before copying the payload, and ignores
 * bytes past it. EscapeXml reads characters through NextCharacter and always yields plain ASCII.
 */
#include "manager/frames.h"

#include "core/exception.h"
#include "manager/cryptoprocedures.h"

#include <QtEndian>

namespace {

qint32 ReadInt32(const QByteArray& bytes, int offset)
{
    // The read is unaligned and takes four bytes, so offset + 4 must not pass the body's size;
    // both decoders check HeaderBytes first.
    return qFromLittleEndian<qint32>(bytes.constData() + offset);
}

std::string UpToFirstZero(const std::string& text)
{
    // With no zero byte, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find('\0'));
}

} // namespace

std::string WrapSignal(const std::string& signalText)
{
    return "<request>" + signalText + "</request>";
}

QByteArray BuildRequestFrame(const std::string& signalText, bool seal)
{
    const std::string text = WrapSignal(signalText);
    // The length field counts the payload after sealing, not the wrapped text.
    const std::string payload = seal ? E2(text) : text;
    using namespace RequestFrameLayout;
    QByteArray frame(HeaderBytes, '\0');
    qToLittleEndian<qint32>(static_cast<qint32>(payload.size()), frame.data() + LengthOffset);
    // The frame was zero-filled, so only the length and flag need writing.
    frame[SealedFlagOffset] = seal ? '\1' : '\0';
    frame.append(payload.data(), static_cast<int>(payload.size()));
    return frame;
}

RequestFrame DecodeRequestFrame(const QByteArray& body)
{
    using namespace RequestFrameLayout;
    if (body.size() < HeaderBytes)
        throw Exception("request frame shorter than its 5-byte header");
    const qint32 payloadSize = ReadInt32(body, LengthOffset);
    // The length may be shorter than the body; for example, a 12-byte body accepts lengths 0 to 7.
    if (payloadSize < 0 || payloadSize > body.size() - HeaderBytes)
        throw Exception("request frame length field does not match its body");
    RequestFrame frame;
    frame.sealed = body.at(SealedFlagOffset) != 0;
    const std::string payload(body.constData() + HeaderBytes, static_cast<size_t>(payloadSize));
    // The cut comes after opening, so zero bytes in the sealed bytes do not shorten the payload.
    frame.text = UpToFirstZero(frame.sealed ? D2(payload) : payload);
    return frame;
}

QByteArray BuildResponseChunk(const std::string& document, bool seal)
{
    const std::string payload = seal ? E2(document) : document;
    using namespace ResponseChunkLayout;
    QByteArray chunk(HeaderBytes, '\0');
    chunk[SealedFlagOffset] = seal ? '\1' : '\0';
    qToLittleEndian<qint32>(static_cast<qint32>(payload.size()), chunk.data() + LengthOffset);
    chunk.append(payload.data(), static_cast<int>(payload.size()));
    return chunk;
}

std::string DecodeResponseChunk(const QByteArray& body)
{
    using namespace ResponseChunkLayout;
    // Unlike a request, a response needs at least one byte past the header, so a 5-byte body is
    // refused even when its length is 0.
    if (body.size() <= HeaderBytes)
        throw Exception("Assertion failed. Following expression is false: remainingSize > 5");
    const bool sealed = body.at(SealedFlagOffset) != 0;
    const qint32 chunkDataSize = ReadInt32(body, LengthOffset);
    const int remainingSize = body.size() - HeaderBytes;
    // A negative length is refused like one that runs past the body.
    if (chunkDataSize < 0 || remainingSize < chunkDataSize)
        throw Exception("Assertion failed. Following expression is false: remainingSize >= chunkDataSize");
    const std::string payload(body.constData() + HeaderBytes, static_cast<size_t>(chunkDataSize));
    return sealed ? D2(payload) : payload;
}

namespace {

// The code point of the UTF-8 sequence at text[*at], moving *at past it; a byte that does not
// start a well-formed, shortest-form sequence of a valid code point is returned as itself
// (Latin-1) and *at moves one byte on.
char32_t NextCharacter(const std::string& text, size_t* at)
{
    // The cast keeps byte comparisons with 0xC2 and up from failing where char is signed.
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(*at);
    int length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    // Bytes 0x80 to 0xC1 and 0xF5 and up leave length at 0, so the byte falls through to Latin-1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    }
    // A sequence cut off by the end of the text also falls back to one byte.
    if (length > 0 && *at + length <= text.size()) {
        bool wellFormed = true;
        for (int i = 1; i < length && wellFormed; ++i) {
            const unsigned char next = byte(*at + i);
            wellFormed = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // For example, E2 82 AC gives 2, then 0x82, then 0x20AC. That is at least 0x800, so U+20AC
        // is returned and *at moves 3.
        if (wellFormed && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
            *at += length;
            return code;
        }
    }
    *at += 1;
    // A lone 0xE9 comes back as U+00E9, later written as &#233;.
    return lead;
}

} // namespace

std::string EscapeXml(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const char32_t c = NextCharacter(text, &at);
        switch (c) {
        // Inside the switch, continue goes on to the loop's next character.
        case '&': escaped += "&amp;"; continue;
        case '<': escaped += "&lt;"; continue;
        case '>': escaped += "&gt;"; continue;
        case '\'': escaped += "&apos;"; continue;
        case '"': escaped += "&quot;"; continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            escaped += static_cast<char>(c);
            continue;
        }
        // XML 1.0 Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
        if ((c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF)
            throw Exception(QStringLiteral("the text holds the character U+%1, which XML cannot carry")
                                .arg(QString::number(static_cast<uint>(c), 16).toUpper().rightJustified(4, QLatin1Char('0'))));
        // Tab, line feed, carriage return and every code point from U+007F up become decimal
        // references, such as &#9;.
        escaped += "&#" + std::to_string(static_cast<unsigned long>(c)) + ';';
    }
    return escaped;
}
