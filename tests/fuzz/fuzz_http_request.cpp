// Request heads from anybody on the network go through HttpRequestParser. Besides not crashing,
// the parser must give the same verdict however the bytes are split, and what it accepts must
// hold together. Chunked bodies, which the client takes from peers, get the same treatment.

#include "fuzz_replay.h"
#include "http_parser.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using fuzz::check;

// Compares the fields one by one, the header list in its order. A field added to HttpRequestHead
// has to be added here too, or a difference in it between two parses goes unnoticed.
bool sameHead(const HttpRequestHead &a, const HttpRequestHead &b) {
    return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
           a.minorVersion == b.minorVersion && a.headers.fields() == b.headers.fields() &&
           a.contentLength == b.contentLength && a.keepAlive == b.keepAlive &&
           a.expectContinue == b.expectContinue && a.webSocketUpgrade == b.webSocketUpgrade;
}

// Runs parsers with the same limits over the same bytes and takes the verdict of the single call
// as the reference. Each parse call gets the buffer from its first byte again, grown by what
// arrived, not just the new part.
void checkRequest(QByteArrayView input, HttpParserLimits limits, qsizetype split) {
    HttpRequestParser whole(limits);
    const auto result = whole.parse(input);

    // In two parts, then one byte at a time: the same verdict.
    HttpRequestParser halves(limits);
    // The full input follows only if the first part was undecided. An error or a complete head
    // found in the first part is final and must already be the verdict on the whole.
    auto step = halves.parse(input.first(std::min(split, input.size())));
    if (step == HttpRequestParser::Result::NeedMore)
        step = halves.parse(input);
    check(step == result, "verdict depends on how the bytes were split");

    HttpRequestParser trickled(limits);
    step = HttpRequestParser::Result::NeedMore;
    for (qsizetype n = 1; n <= input.size() && step == HttpRequestParser::Result::NeedMore; ++n)
        step = trickled.parse(input.first(n));
    // The loop above never runs for empty input, so without this call the comparison would use the
    // initial NeedMore instead of an answer from the parser.
    if (input.isEmpty())
        step = trickled.parse(input);
    check(step == result, "verdict depends on trickling");

    switch (result) {
    case HttpRequestParser::Result::Error: {
        const int status = whole.errorStatus();
        check(status == 400 || status == 411 || status == 414 || status == 417 || status == 431 ||
                  status == 505,
              "unexpected refusal status");
        // The trickled parser stopped at the shortest refused prefix, while the other one saw all
        // the bytes. Equal statuses mean that later bytes do not alter the reason for a refusal.
        check(trickled.errorStatus() == status, "refusal status depends on trickling");
        break;
    }
    case HttpRequestParser::Result::Complete: {
        const HttpRequestHead &head = whole.head();
        check(whole.headSize() > 0 && whole.headSize() <= input.size(), "head size out of range");
        check(whole.headSize() <= limits.maxHeadBytes, "head over the limit accepted");
        check(trickled.headSize() == whole.headSize(), "head size depends on trickling");
        check(sameHead(trickled.head(), head), "head depends on trickling");
        check(head.headers.size() <= limits.maxHeaderCount, "too many fields accepted");
        check(isHttpToken(head.method), "method is not a token");
        check(head.path == QLatin1String("*") || head.path.startsWith(u'/'), "odd path");
        check(!head.path.contains(QChar(0)), "NUL in path");
        check(!head.contentLength || *head.contentLength >= 0, "negative length");
        check(head.headers.count("Content-Length") <= 1, "two lengths accepted");
        check(!head.headers.contains("Transfer-Encoding"), "transfer coding accepted");
        for (const HttpHeaders::Field &field : head.headers.fields())
            check(isHttpToken(field.first) && isHttpFieldValue(field.second), "bad field kept");
        // The head alone reads the same; what follows it is left alone.
        HttpRequestParser alone(limits);
        // Taking this prefix relies on the range check of headSize above.
        check(alone.parse(input.first(whole.headSize())) == HttpRequestParser::Result::Complete,
              "head alone not accepted");
        check(sameHead(alone.head(), head), "head alone reads differently");
        // Our own encoding of the decoded query reads back the same.
        const QByteArray again = "GET /?" + head.query.toEncoded() + " HTTP/1.1\r\nHost: h\r\n\r\n";
        // Built without the caller's limits, because percent-encoding can make the query longer
        // than it was in the input. A re-encoded head that is still not accepted is passed over,
        // not reported.
        HttpRequestParser encoded;
        if (encoded.parse(again) == HttpRequestParser::Result::Complete)
            check(encoded.head().query == head.query, "query does not survive re-encoding");
        break;
    }
    case HttpRequestParser::Result::NeedMore:
        // With the limit at 200, a head may still be pending after 199 bytes, but at 200 the
        // parser must have decided.
        check(input.size() < limits.maxHeadBytes, "waiting past the head limit");
        break;
    }
}

// Unlike the request parser, the decoder is fed only new bytes and keeps its place between calls.
// Its output must be appended, since the payload gathered over many calls is compared with that of
// one.
void checkChunks(QByteArrayView input, HttpParserLimits limits) {
    HttpChunkDecoder whole(limits);
    QByteArray out;
    qsizetype used = 0;
    const auto result = whole.feed(input, out, used);
    check(used >= 0 && used <= input.size(), "chunk decoder used bytes it was not given");

    HttpChunkDecoder single(limits);
    QByteArray trickled;
    auto step = HttpChunkDecoder::Result::NeedMore;
    qsizetype total = 0;
    // Stops at the first verdict, so bytes after the end of the body are not fed and the total can
    // equal what the single call used.
    for (qsizetype i = 0; i < input.size() && step == HttpChunkDecoder::Result::NeedMore; ++i) {
        qsizetype one = 0;
        step = single.feed(input.sliced(i, 1), trickled, one);
        total += one;
    }
    check(step == result, "chunk verdict depends on splitting");
    // Payload and length are compared only for a finished body; for an error or an unfinished one
    // just the verdict has to agree.
    if (result == HttpChunkDecoder::Result::Done) {
        check(trickled == out, "chunk payload depends on splitting");
        check(total == used, "chunk body length depends on splitting");
    }
    check(out.size() <= input.size(), "chunk payload larger than its input");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    // The first byte also picks the split, from 0 up to and including the size. For 20 bytes
    // starting with 'G' (71), 497 % 21 gives 14: first 14 bytes, then all 20. Empty input has no
    // first byte to read.
    const qsizetype split = size > 0 ? qsizetype(data[0]) * 7 % qsizetype(size + 1) : 0;
    checkRequest(input, HttpParserLimits(), split);
    // Small bounds reach the limit paths with short inputs.
    HttpParserLimits tight;
    tight.maxHeadBytes = 200;
    tight.maxHeaderCount = 4;
    checkRequest(input, tight, split);
    checkChunks(input, tight);
    return 0;
}
