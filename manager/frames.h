#pragma once

#include <QByteArray>
#include <string>

// The byte layouts of the test manager protocol (integers little-endian).
//
// Request frame, agent to server:  int32 payload length n | uint8 sealed flag | n payload bytes.
// Response chunk, server to agent: uint8 sealed flag | int32 payload length n | n payload bytes |
//                                  anything (ignored).
// A request's payload is "<request>" + signal + "</request>", sealed with E2 (which also seals
// the terminating zero byte) when the flag is 1. A response's payload is one XML document whose
// root's children are signals, sealed with key set 2 when the flag is non-zero.

// Where the fields of the two headers lie, in bytes from the start; the agent and the stand-in
// test manager read and write them through these alone.
namespace RequestFrameLayout {
constexpr int LengthOffset = 0;     // int32 payload length
constexpr int SealedFlagOffset = 4; // uint8, 1 = sealed
constexpr int HeaderBytes = 5;
} // namespace RequestFrameLayout
namespace ResponseChunkLayout {
constexpr int SealedFlagOffset = 0; // uint8, non-zero = sealed
constexpr int LengthOffset = 1;     // int32 payload length
constexpr int HeaderBytes = 5;
} // namespace ResponseChunkLayout

// "<request>" + signal + "</request>", whole (no length limit).
std::string WrapSignal(const std::string& signalText);

QByteArray BuildRequestFrame(const std::string& signalText, bool seal);

struct RequestFrame
{
    bool sealed = false;
    std::string text; // the opened payload, up to its first zero byte
};

// Parses a request frame; throws Exception on a short body or a bad length and the cipher
// library's exception when a sealed payload cannot be opened.
RequestFrame DecodeRequestFrame(const QByteArray& body);

QByteArray BuildResponseChunk(const std::string& document, bool seal);

// The payload of a response chunk, opened when sealed (the text is cut at its first zero byte
// by the reader of the document). Throws Exception with
// "Assertion failed. Following expression is false: remainingSize > 5" or
// "... remainingSize >= chunkDataSize", or the cipher library's exception.
std::string DecodeResponseChunk(const QByteArray& body);

// Makes a text safe to insert into an XML attribute value or element text, whatever encoding the
// document declares: the result is plain ASCII. The text is read as UTF-8; a byte that does not
// start a well-formed UTF-8 sequence is taken as a Latin-1 character (texts from an 8-bit
// locale). &, <, >, ' and " become entities; tab, line feed and carriage return become character
// references (raw, an attribute value would turn them into spaces); every other character
// outside printable ASCII becomes a character reference.
// Characters that XML 1.0 cannot carry at all, not even as references (the other C0 controls,
// NUL included, and U+FFFE, U+FFFF), make it throw Exception naming the character.
std::string EscapeXml(const std::string& text);
