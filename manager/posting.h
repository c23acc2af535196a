#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

class QNetworkReply;
class QNetworkRequest;

// How every request of the agent goes out, to the agent manager and the uploads alike.

// Bytes of a reply that the HTTP client's own thread reads ahead of this one. Unbounded, it reads
// whatever the peer sends for as long as the GUI thread is busy elsewhere (and the GUI thread
// hears of the data only once that stream pauses), so that a flood is held whole before the size
// cap is ever checked; bounded, the rest waits in the peer's TCP window.
constexpr qint64 ReplyReadAheadBytes = 256 * 1024;

// A POST of application/octet-stream that asks for the body as it is: with an Accept-Encoding of
// its own the HTTP client does not unpack compressed replies, so the size cap counts what arrives.
QNetworkRequest OctetStreamRequest(const QString& url);

// Abandons the request when it has not finished within timeoutMs of now, counted from the post
// to its last byte (the client's own transfer time-out starts again with every byte).
// beforeAbort runs first, so that the reply's owner knows why it ends.
void ArmDeadline(QNetworkReply* reply, int timeoutMs, const std::function<void()>& beforeAbort);

// The HTTP client hands the bound of its read-ahead to its own thread only once the request has
// started there, which happens after the post returns; it is set again then (and by the owner
// when the header is in), so that it holds whichever way the client goes.
void BoundReadAhead(QNetworkReply* reply);
