/*
 * Turns the bytes of an HTTP/1.x connection into request heads, response heads and the payload of
 * chunked bodies. Both head parsers run the same loop: nextHeadLine cuts a line, the first
 * non-empty one goes to _startLine, later ones to addField, and the blank line leads to _finish,
 * which judges the fields together. They expect the whole buffer from its start on each call and
 * keep only offsets into it, whereas the chunk decoder expects new input only and stores
 * unfinished lines itself. A verdict other than NeedMore sticks: the head parsers need reset()
 * before the next message, the decoder a new object.
 */
#include "http_parser.h"

#include <QString>

namespace {

// Content lengths beyond 18 decimal digits cannot be honest and would overflow qint64.
constexpr int kMaxLengthDigits = 18;
// A chunk-size line: the hexadecimal size and any extensions.
constexpr qsizetype kMaxChunkLine = 4096;
// 15 hexadecimal digits stay well inside qint64.
constexpr int kMaxChunkDigits = 15;

// Only Line fills the caller's view; NeedMore and TooLong leave it untouched.
enum class LineScan { Line, NeedMore, TooLong };

// Takes the next line of a message head from the bytes received so far. lineStart and scanned
// carry, from one call to the next, where the current line begins and how far it was searched
// for its end; a line ends with LF, and a CR before it is dropped. A head that grows past limit
// bytes, with or without its line end, is too long.
LineScan nextHeadLine(QByteArrayView received, qsizetype limit, qsizetype &lineStart,
                      qsizetype &scanned, QByteArrayView &line) {
    // The search resumes at scanned, not at lineStart, so bytes already known to hold no LF are
    // not read again.
    const qsizetype end = received.indexOf('\n', scanned);
    // With a limit of 10, an LF at index 9 still fits (9 + 1 = 10) and one at index 10 does not.
    // When 10 bytes are there without an LF, the next one could only come at index 10 or later, so
    // the verdict falls at once and does not depend on how the bytes were split.
    if (end < 0 ? received.size() >= limit : end + 1 > limit)
        return LineScan::TooLong;
    if (end < 0) {
        // lineStart stays where it is, so the line is later cut whole although its end arrives in
        // another call.
        scanned = received.size();
        return LineScan::NeedMore;
    }
    // The line is a view into the caller's buffer; whatever has to outlive the call must be copied
    // out of it.
    line = received.sliced(lineStart, end - lineStart);
    // Only one CR goes. A second one stays in the line as a control character, and the checks on
    // versions and field values refuse it.
    if (line.endsWith('\r'))
        line.chop(1);
    // Both offsets move past the LF. The parsers rely on this: after the blank line, scanned is
    // the size of the head.
    lineStart = scanned = end + 1;
    return LineScan::Line;
}

// Gives -1 for anything but a hexadecimal digit, so callers must test for a negative result before
// they calculate with it.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts digits alone: an empty text, "+5", "-1" and "5, 5" all give none. Leading zeros count
// towards the digit limit.
std::optional<qint64> parseLength(QByteArrayView text) {
    if (text.isEmpty() || text.size() > kMaxLengthDigits)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "HTTP/1.1" and the like: the major and minor digit, or none when malformed.
std::optional<std::pair<int, int>> parseVersion(QByteArrayView text) {
    // The size is tested first, which keeps the reads at 5, 6 and 7 in range. The prefix is
    // case-sensitive, and "HTTP/1.10" fails for its length.
    if (text.size() != 8 || !text.startsWith("HTTP/") || text[6] != '.')
        return std::nullopt;
    const char major = text[5], minor = text[7];
    if (major < '0' || major > '9' || minor < '0' || minor > '9')
        return std::nullopt;
    return std::pair{major - '0', minor - '0'};
}

// Decoded text of a path or query part: valid escapes, no NUL, valid UTF-8.
std::optional<QString> decodeText(QByteArrayView text, bool plusIsSpace) {
    // The checks run on the decoded bytes, because "%00" or a broken UTF-8 sequence such as "%FF"
    // looks harmless while still escaped. An empty text is valid and gives an empty string, not
    // none.
    const std::optional<QByteArray> bytes = httpPercentDecode(text, plusIsSpace);
    if (!bytes || bytes->contains('\0') || !QByteArrayView(*bytes).isValidUtf8())
        return std::nullopt;
    return QString::fromUtf8(*bytes);
}

// A header line "name: value" added to headers; false when malformed.
bool addField(QByteArrayView line, HttpHeaders &headers) {
    // A line that starts with white space continues the previous one (obsolete folding); it is
    // refused rather than guessed at.
    if (line.startsWith(' ') || line.startsWith('\t'))
        return false;
    // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value. The test below
    // covers both a missing colon (-1) and an empty name (0).
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArrayView name = line.first(colon);
    const QByteArrayView value = trimmedSpace(line.sliced(colon + 1));
    // White space between the name and the colon is not a token character, so the name check
    // refuses it as the standard demands.
    if (!isHttpToken(name) || !isHttpFieldValue(value))
        return false;
    // toByteArray() copies, so the stored field does not depend on the receive buffer.
    headers.add(name.toByteArray(), value.toByteArray());
    return true;
}

} // namespace

// One pass, left to right, and decoded bytes are not looked at again: "%2541" gives "%41", not
// "A". For the same reason "%2B" stays a plus sign even when plusIsSpace is set.
std::optional<QByteArray> httpPercentDecode(QByteArrayView text, bool plusIsSpace) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two characters must follow the percent sign. In "%4" i is 0 and the size 2, so 0 + 2
            // >= 2 refuses it before text[i + 2] is read.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            out.append(char(high * 16 + low));
            // Skips the two digits; the loop's own increment then moves to the character after
            // them.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.append(' ');
        } else {
            out.append(c);
        }
    }
    return out;
}

QByteArray httpReasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        break;
    }
    // A code without its own phrase is named by its hundred, so 418 gives "Client Error". Whatever
    // lies outside 100 to 499 ends at the last line, including values that are no HTTP status.
    if (status >= 100 && status < 200)
        return "Informational";
    if (status >= 200 && status < 300)
        return "Success";
    if (status >= 300 && status < 400)
        return "Redirection";
    if (status >= 400 && status < 500)
        return "Client Error";
    return "Server Error";
}

// ---- requests ----

HttpRequestParser::HttpRequestParser(HttpParserLimits limits) : _limits(limits) {}

// Clears everything but the limits. The offsets return to 0, so the next parse() needs a buffer
// that begins at the next head; read headSize() and drop those bytes before calling this, because
// it is zeroed too.
void HttpRequestParser::reset() {
    _result = Result::NeedMore;
    _lineStart = _scanned = 0;
    _haveStartLine = false;
    _head = HttpRequestHead();
    _headSize = 0;
    _errorStatus = 0;
    _errorText.clear();
}

// Records the verdict and returns it, so parse() can return the call directly. _startLine and
// _finish return false instead, and parse() then reads the verdict from _result.
HttpRequestParser::Result HttpRequestParser::_fail(int status, const char *text) {
    _errorStatus = status;
    _errorText = QString::fromLatin1(text);
    return _result = Result::Error;
}

// Works through as many complete lines as the buffer holds, then returns; the offsets and the
// half-filled head carry over to the next call.
HttpRequestParser::Result HttpRequestParser::parse(QByteArrayView received) {
    if (_result != Result::NeedMore)
        return _result;
    if (received.size() < _scanned)
        reset(); // not the bytes we saw before: start over rather than misread them
    while (true) {
        QByteArrayView line;
        const LineScan scan =
            nextHeadLine(received, _limits.maxHeadBytes, _lineStart, _scanned, line);
        // One limit covers the whole head, so the status depends on where it ran out: 414 while
        // the request line is still incomplete, 431 afterwards.
        if (scan == LineScan::TooLong) {
            return _haveStartLine ? _fail(431, "request header fields too large")
                                  : _fail(414, "request line too long");
        }
        if (scan == LineScan::NeedMore)
            return Result::NeedMore;
        if (!_haveStartLine) {
            // Skipped lines still count towards maxHeadBytes and headSize(), since the offsets run
            // on from the start of the buffer.
            if (line.isEmpty())
                continue; // stray line ends between requests are allowed
            if (!_startLine(line))
                return _result;
            _haveStartLine = true;
        } else if (line.isEmpty()) {
            _headSize = _scanned; // the head ends after this line
            if (!_finish())
                return _result;
            return _result = Result::Complete;
        } else {
            // Tested before the field is added, so exactly maxHeaderCount fields pass and the next
            // one fails.
            if (_head.headers.size() >= _limits.maxHeaderCount) {
                _fail(431, "too many header fields");
                return _result;
            }
            if (!addField(line, _head.headers)) {
                _fail(400, "malformed header field");
                return _result;
            }
        }
    }
}

// Splits the request line, then derives path and query from the target. Each false return follows
// a _fail, which parse() relies on.
bool HttpRequestParser::_startLine(QByteArrayView line) {
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6. The condition below refuses an empty method,
    // target or version, a missing second space and a third one.
    const qsizetype first = line.indexOf(' ');
    const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
    if (first <= 0 || second < 0 || second == first + 1 || second == line.size() - 1 ||
        line.indexOf(' ', second + 1) >= 0) {
        _fail(400, "malformed request line");
        return false;
    }
    const QByteArrayView method = line.first(first);
    const QByteArrayView target = line.sliced(first + 1, second - first - 1);
    const QByteArrayView version = line.sliced(second + 1);
    if (!isHttpToken(method)) {
        _fail(400, "malformed method");
        return false;
    }
    const auto numbers = parseVersion(version);
    if (!numbers) {
        _fail(400, "malformed HTTP version");
        return false;
    }
    // A well-formed version with another major number is answered with 505 rather than 400. Any
    // minor digit passes.
    if (numbers->first != 1) {
        _fail(505, "HTTP version not supported");
        return false;
    }
    // Copied before the target is checked, so these three are already in the head when a later
    // check fails.
    _head.method = method.toByteArray();
    _head.minorVersion = numbers->second;
    _head.target = target.toByteArray();

    // Refuses controls, space, DEL and every byte from 0x80 up, so text beyond ASCII has to arrive
    // percent-encoded. A "#" would start a fragment, which does not belong in a request target.
    for (const char c : target) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f || c == '#') {
            _fail(400, "malformed request target");
            return false;
        }
    }
    QByteArrayView rest = target;
    // The asterisk stands for the server as a whole and goes with OPTIONS only. It skips the path
    // and query handling below.
    if (target == "*") {
        if (method != "OPTIONS") {
            _fail(400, "malformed request target");
            return false;
        }
        _head.path = QStringLiteral("*");
        return true;
    }
    if (!target.startsWith('/')) {
        // The absolute form names the server as well; only its path and query matter here.
        const QByteArrayView lower = target.first(std::min<qsizetype>(target.size(), 8));
        // Becomes the index just after the scheme, or stays -1 when there is none, which also
        // refuses a bare "host:443". The size tests come first so that first(7) stays within a
        // short target.
        qsizetype schemeEnd = -1;
        if (lower.size() >= 7 && lower.first(7).compare("http://", Qt::CaseInsensitive) == 0)
            schemeEnd = 7;
        else if (lower.size() >= 8 && lower.compare("https://", Qt::CaseInsensitive) == 0)
            schemeEnd = 8;
        if (schemeEnd < 0 || schemeEnd == target.size()) {
            _fail(400, "malformed request target");
            return false;
        }
        qsizetype pathStart = schemeEnd;
        while (pathStart < target.size() && target[pathStart] != '/' && target[pathStart] != '?')
            ++pathStart;
        if (pathStart == schemeEnd) {
            _fail(400, "malformed request target");
            return false;
        }
        rest = target.sliced(pathStart);
    }
    // The split comes before decoding, so an escaped "%3F" remains part of the path. Further
    // question marks belong to the query.
    const qsizetype question = rest.indexOf('?');
    const QByteArrayView path = question < 0 ? rest : rest.first(question);
    const std::optional<QString> decodedPath = decodeText(path, false);
    if (!decodedPath) {
        _fail(400, "malformed path");
        return false;
    }
    _head.path = decodedPath->isEmpty() ? QStringLiteral("/") : *decodedPath;
    if (question < 0)
        return true;
    QByteArrayView query = rest.sliced(question + 1);
    // Items are cut at "&" before decoding, so "%26" can stand inside a value. "a=1&&b" gives
    // ("a", "1") and ("b", ""): empty items are skipped, and a name without "=" gets an empty
    // value.
    while (!query.isEmpty()) {
        const qsizetype amp = query.indexOf('&');
        const QByteArrayView item = amp < 0 ? query : query.first(amp);
        query = amp < 0 ? QByteArrayView() : query.sliced(amp + 1);
        if (item.isEmpty())
            continue;
        // Only the first "=" separates, so "a=b=c" has the value "b=c".
        const qsizetype equals = item.indexOf('=');
        const auto name = decodeText(equals < 0 ? item : item.first(equals), true);
        const auto value =
            decodeText(equals < 0 ? QByteArrayView() : item.sliced(equals + 1), true);
        if (!name || !value) {
            _fail(400, "malformed query");
            return false;
        }
        _head.query.add(*name, *value);
    }
    return true;
}

// Runs once, at the blank line, for rules that need all fields: first how the body is framed, then
// Host, connection handling, Expect and the WebSocket upgrade.
bool HttpRequestParser::_finish() {
    HttpHeaders &headers = _head.headers;
    const int lengths = headers.count("Content-Length");
    if (lengths > 1) {
        // Two lengths, even equal ones, are how requests get smuggled past intermediaries.
        _fail(400, "more than one Content-Length");
        return false;
    }
    if (lengths == 1) {
        // An unset contentLength means the field was absent, while "Content-Length: 0" sets it to
        // 0. The error branch is reached only when the field exists.
        _head.contentLength = parseLength(headers.value("Content-Length"));
        if (!_head.contentLength) {
            _fail(400, "malformed Content-Length");
            return false;
        }
    }
    // Comes after the length count so that the two cases differ: both fields together give 400,
    // Transfer-Encoding alone gives 411.
    if (headers.contains("Transfer-Encoding")) {
        if (lengths > 0) {
            _fail(400, "both Transfer-Encoding and Content-Length");
            return false;
        }
        // Request bodies must announce their length; chunked uploads are not taken.
        _fail(411, "length required");
        return false;
    }
    const int hosts = headers.count("Host");
    // HTTP/1.0 may leave Host out, but a repeated one is refused in either version. An empty Host
    // value still counts as present.
    if (hosts > 1 || (hosts == 0 && _head.minorVersion >= 1)) {
        _fail(400, hosts > 1 ? "more than one Host" : "missing Host");
        return false;
    }
    // HTTP/1.0 connections are not kept, even when the client sends "Connection: keep-alive".
    _head.keepAlive = _head.minorVersion >= 1 && !headers.hasToken("Connection", "close");
    if (headers.contains("Expect")) {
        // Only a single "100-continue" from HTTP/1.1 or later is accepted; a repeated field or
        // another expectation gets 417.
        if (headers.count("Expect") != 1 || _head.minorVersion < 1 ||
            headers.value("Expect").compare("100-continue", Qt::CaseInsensitive) != 0) {
            _fail(417, "unsupported expectation");
            return false;
        }
        _head.expectContinue = true;
    }
    // A request that misses one of these conditions is not an error: the flag stays false and it
    // goes on as an ordinary GET. A missing length and a length of 0 both count as no body.
    if (_head.method == "GET" && _head.minorVersion >= 1 &&
        headers.hasToken("Upgrade", "websocket") && headers.hasToken("Connection", "upgrade") &&
        headers.count("Sec-WebSocket-Key") == 1 && headers.count("Sec-WebSocket-Version") == 1 &&
        headers.value("Sec-WebSocket-Version") == "13" && _head.contentLength.value_or(0) == 0) {
        // Decoding aborts at an invalid character instead of skipping it. A proper key has 24
        // characters ending in "==", which decode to the 16 bytes required; a bad key merely
        // leaves the flag false.
        const auto key = QByteArray::fromBase64Encoding(headers.value("Sec-WebSocket-Key"),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        _head.webSocketUpgrade = key && key.decoded.size() == 16;
    }
    return true;
}

// ---- responses ----

HttpResponseParser::HttpResponseParser(HttpParserLimits limits) : _limits(limits) {}

// Also the step from an interim 1xx head to the response that follows. As with requests, take
// headSize() and drop those bytes from the buffer first.
void HttpResponseParser::reset() {
    _result = Result::NeedMore;
    _lineStart = _scanned = 0;
    _haveStartLine = false;
    _head = HttpResponseHead();
    _headSize = 0;
    _errorText.clear();
}

// Keeps a text only; a response that fails to parse has no status to answer with.
HttpResponseParser::Result HttpResponseParser::_fail(const char *text) {
    _errorText = QString::fromLatin1(text);
    return _result = Result::Error;
}

HttpResponseParser::Result HttpResponseParser::parse(QByteArrayView received) {
    if (_result != Result::NeedMore)
        return _result;
    // A buffer shorter than what was already searched cannot continue the earlier one, and the
    // stored offsets would point past its end.
    if (received.size() < _scanned)
        reset();
    while (true) {
        QByteArrayView line;
        const LineScan scan =
            nextHeadLine(received, _limits.maxHeadBytes, _lineStart, _scanned, line);
        if (scan == LineScan::TooLong)
            return _fail("response head too large");
        if (scan == LineScan::NeedMore)
            return Result::NeedMore;
        if (!_haveStartLine) {
            if (line.isEmpty())
                continue;
            if (!_startLine(line))
                return _result;
            _haveStartLine = true;
        } else if (line.isEmpty()) {
            _headSize = _scanned; // the head ends after this line
            if (!_finish())
                return _result;
            return _result = Result::Complete;
        } else {
            if (_head.headers.size() >= _limits.maxHeaderCount)
                return _fail("too many header fields");
            if (!addField(line, _head.headers))
                return _fail("malformed header field");
        }
    }
}

// "HTTP/1.1 404 Not Found" splits at index 8; of the rest, the first three bytes are the code and
// the reason starts at index 4. The head is filled only after every check has passed.
bool HttpResponseParser::_startLine(QByteArrayView line) {
    const qsizetype first = line.indexOf(' ');
    const auto version = first < 0 ? std::nullopt : parseVersion(line.first(first));
    if (!version || version->first != 1) {
        _fail("malformed status line");
        return false;
    }
    const QByteArrayView rest = line.sliced(first + 1);
    // The minimum keeps first() within a short line; the size test below then refuses it.
    const QByteArrayView code = rest.first(std::min<qsizetype>(3, rest.size()));
    // "200" may end the line without a reason, but "2000" fails because its fourth byte is not a
    // space.
    if (code.size() != 3 || (rest.size() > 3 && rest[3] != ' ')) {
        _fail("malformed status line");
        return false;
    }
    int status = 0;
    for (const char c : code) {
        if (c < '0' || c > '9') {
            _fail("malformed status line");
            return false;
        }
        status = status * 10 + (c - '0');
    }
    const QByteArrayView reason = rest.size() > 4 ? rest.sliced(4) : QByteArrayView();
    // Codes below 100, such as "099", are refused; three digits already cap the value at 999.
    if (status < 100 || !isHttpFieldValue(reason)) {
        _fail("malformed status line");
        return false;
    }
    _head.minorVersion = version->second;
    _head.status = status;
    _head.reason = reason.toByteArray();
    return true;
}

// Decides how the body is framed. When it leaves chunked false and contentLength unset, the head
// gave no length, and finding the end of the body is up to the caller.
bool HttpResponseParser::_finish() {
    HttpHeaders &headers = _head.headers;
    if (headers.contains("Transfer-Encoding")) {
        // Nothing asked for other codings, so chunked alone is the only one to expect.
        const QList<QByteArray> codings = headers.values("Transfer-Encoding");
        // compare() is nonzero when the texts differ. "gzip, chunked" fails whether it comes in
        // one field or in two.
        if (codings.size() != 1 ||
            trimmedSpace(codings[0]).compare("chunked", Qt::CaseInsensitive)) {
            _fail("unsupported transfer coding");
            return false;
        }
        _head.chunked = true;
        return true; // a length next to chunked is to be ignored
    }
    const int lengths = headers.count("Content-Length");
    // Repeated lengths are refused even when they are equal.
    if (lengths > 1) {
        _fail("more than one Content-Length");
        return false;
    }
    if (lengths == 1) {
        _head.contentLength = parseLength(headers.value("Content-Length"));
        if (!_head.contentLength) {
            _fail("malformed Content-Length");
            return false;
        }
    }
    return true;
}

// ---- chunked bodies ----

HttpChunkDecoder::HttpChunkDecoder(HttpParserLimits limits) : _limits(limits) {}

// Setting the state as well leaves the decoder at rest; later feeds stop at the _result test.
// Payload appended before the failure stays in out.
HttpChunkDecoder::Result HttpChunkDecoder::_fail(const char *text) {
    _errorText = QString::fromLatin1(text);
    _state = State::Done;
    return _result = Result::Error;
}

// The states run Size, Data, DataEnd and back to Size; a size of 0 leads to Trailer and Done.
// "5\r\nhello\r\n0\r\n\r\n" appends "hello" and consumes 15 bytes. While the result is NeedMore
// all input has been consumed and must not be passed again; after Done, bytes beyond consumed
// belong to whatever follows the body.
HttpChunkDecoder::Result HttpChunkDecoder::feed(QByteArrayView input, QByteArray &out,
                                                qsizetype &consumed) {
    consumed = 0;
    if (_result != Result::NeedMore)
        return _result;
    while (consumed < input.size() && _state != State::Done) {
        const QByteArrayView rest = input.sliced(consumed);
        if (_state == State::Data) {
            // The minimum is taken in 64 bits because a chunk may be larger than qsizetype can
            // hold on a 32-bit platform; the result fits, being no larger than rest.
            const qsizetype n = qsizetype(std::min<qint64>(_remaining, rest.size()));
            out.append(rest.first(n));
            consumed += n;
            _remaining -= n;
            if (_remaining == 0)
                _state = State::DataEnd;
            continue;
        }
        // The other states read one line at a time.
        const qsizetype end = rest.indexOf('\n');
        const qsizetype take = end < 0 ? rest.size() : end + 1;
        // The bound includes the line end. It is tested before appending, so _line cannot outgrow
        // it however large the input is.
        const qsizetype bound = _state == State::Trailer ? _limits.maxHeadBytes : kMaxChunkLine;
        if (_line.size() + take > bound)
            return _fail(_state == State::Trailer ? "chunk trailer too large"
                                                  : "chunk line too long");
        _line.append(rest.first(take));
        consumed += take;
        // The unfinished line waits in _line for the next call.
        if (end < 0)
            break;
        // This views _line, which ends with the LF here, so it must not be used once _line is
        // cleared below.
        QByteArrayView line = QByteArrayView(_line).chopped(1);
        if (line.endsWith('\r'))
            line.chop(1);
        // Only a line end may follow the data. In "3\r\nabcd\r\n" the "d" is left over and fails
        // here.
        if (_state == State::DataEnd) {
            if (!line.isEmpty())
                return _fail("chunk data longer than its size");
            _state = State::Size;
        } else if (_state == State::Size) {
            // "1A;name=x" keeps "1A", which gives 1 * 16 + 10 = 26. Leading zeros count towards
            // the digit limit.
            const qsizetype semicolon = line.indexOf(';');
            const QByteArrayView digits =
                trimmedSpace(semicolon < 0 ? line : line.first(semicolon));
            if (digits.isEmpty() || digits.size() > kMaxChunkDigits)
                return _fail("malformed chunk size");
            qint64 size = 0;
            for (const char c : digits) {
                const int v = hexValue(c);
                if (v < 0)
                    return _fail("malformed chunk size");
                size = size * 16 + v;
            }
            _remaining = size;
            // A size of 0 never enters Data, so that state has at least one byte to take and the
            // loop always advances.
            _state = size == 0 ? State::Trailer : State::Data;
        } else { // trailer fields, dropped; an empty line ends the body
            // The earlier bound applies to one line; this sum also stops a trailer made of many
            // short ones. The closing empty line is counted too.
            _trailerBytes += _line.size();
            if (_trailerBytes > _limits.maxHeadBytes)
                return _fail("chunk trailer too large");
            if (line.isEmpty())
                _state = State::Done;
        }
        // Every completed line gets here unless it failed; otherwise the next one would be
        // appended to it.
        _line.clear();
    }
    // Set after the loop, so the call that takes the closing empty line already reports Done.
    if (_state == State::Done)
        _result = Result::Done;
    return _result;
}
