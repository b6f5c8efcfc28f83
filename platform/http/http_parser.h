#pragma once

#include "http_headers.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Bounds on a message head that a peer on a shared network may send us.
struct HttpParserLimits {
    // The start line, every header field and the blank line that ends the head.
    qsizetype maxHeadBytes = 64 * 1024;
    int maxHeaderCount = 256;
};

// A request head as the parser accepted it.
struct HttpRequestHead {
    QByteArray method;
    QByteArray target; // as received
    QString path;      // percent-decoded, UTF-8; not normalised ("/a/../b" stays as it is)
    HttpQuery query;   // percent-decoded, "+" read as a space
    int minorVersion = 1;
    HttpHeaders headers;
    std::optional<qint64> contentLength;
    bool keepAlive = true;
    bool expectContinue = false;
    // GET with "Upgrade: websocket", "upgrade" in Connection, one Sec-WebSocket-Key of 16 bytes
    // and Sec-WebSocket-Version 13, without a body.
    bool webSocketUpgrade = false;
};

// A response head as the parser accepted it.
struct HttpResponseHead {
    int minorVersion = 1;
    int status = 0;
    QByteArray reason;
    HttpHeaders headers;
    std::optional<qint64> contentLength;
    bool chunked = false;
};

// Reads a request head from the bytes a connection has received so far. Each call passes the
// same bytes again with whatever arrived since (or more bytes after the head, which are left
// alone); the parser only looks at what it has not seen yet, so a head that trickles in costs
// linear time. The verdict is the same however the bytes were split.
//
// Strict on purpose, because the input comes from anybody on the network: one space between the
// parts of the request line, token methods and header names, no folded lines, no control
// characters in values, a single Content-Length of at most 18 digits, no Transfer-Encoding (a
// request body must announce its length), one Host for HTTP/1.1, valid percent escapes and UTF-8
// in path and query. Empty lines before the request line are skipped, and a line may end with LF
// alone.
class HttpRequestParser {
public:
    enum class Result { NeedMore, Complete, Error };

    explicit HttpRequestParser(HttpParserLimits limits = {});

    Result parse(QByteArrayView received);
    void reset();

    Result result() const { return _result; }
    // Valid once the result is Complete.
    const HttpRequestHead &head() const { return _head; }
    // The bytes the head took, blank line included; the body starts there.
    qsizetype headSize() const { return _headSize; }
    // Once the result is Error: the status to answer (400, 411, 414, 417, 431, 501 or 505) and
    // a short reason for logs.
    int errorStatus() const { return _errorStatus; }
    const QString &errorText() const { return _errorText; }

private:
    Result _fail(int status, const char *text);
    bool _startLine(QByteArrayView line);
    bool _headerLine(QByteArrayView line);
    bool _finish();

    HttpParserLimits _limits;
    Result _result = Result::NeedMore;
    qsizetype _lineStart = 0;
    qsizetype _scanned = 0;
    bool _haveStartLine = false;
    HttpRequestHead _head;
    qsizetype _headSize = 0;
    int _errorStatus = 0;
    QString _errorText;
};

// Reads a response head, under the same rules for header fields. Interim 1xx heads are returned
// like any other; the caller skips them.
class HttpResponseParser {
public:
    enum class Result { NeedMore, Complete, Error };

    explicit HttpResponseParser(HttpParserLimits limits = {});

    Result parse(QByteArrayView received);
    void reset();

    Result result() const { return _result; }
    const HttpResponseHead &head() const { return _head; }
    qsizetype headSize() const { return _headSize; }
    const QString &errorText() const { return _errorText; }

private:
    Result _fail(const char *text);
    bool _startLine(QByteArrayView line);
    bool _finish();

    HttpParserLimits _limits;
    Result _result = Result::NeedMore;
    qsizetype _lineStart = 0;
    qsizetype _scanned = 0;
    bool _haveStartLine = false;
    HttpResponseHead _head;
    qsizetype _headSize = 0;
    QString _errorText;
};

// Decodes a chunked body (RFC 9112 section 7.1) as it arrives. Chunk extensions are skipped and
// trailer fields are read and dropped, both within bounds.
class HttpChunkDecoder {
public:
    enum class Result { NeedMore, Done, Error };

    explicit HttpChunkDecoder(HttpParserLimits limits = {});

    // Consumes input up to the end of the body and appends the payload bytes to out; consumed
    // tells how many bytes of input belonged to the body.
    Result feed(QByteArrayView input, QByteArray &out, qsizetype &consumed);

    Result result() const { return _result; }
    const QString &errorText() const { return _errorText; }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done };

    Result _fail(const char *text);

    HttpParserLimits _limits;
    Result _result = Result::NeedMore;
    State _state = State::Size;
    QByteArray _line;
    qint64 _remaining = 0;
    qsizetype _trailerBytes = 0;
    QString _errorText;
};

// Percent-decodes URI text; "+" becomes a space when plusIsSpace. None for a malformed escape.
std::optional<QByteArray> httpPercentDecode(QByteArrayView text, bool plusIsSpace);

// The reason phrase sent with a status ("Not Found"); a generic one for codes without a name.
QByteArray httpReasonPhrase(int status);
