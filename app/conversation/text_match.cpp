#include "text_match.h"

namespace {

// The lower-case form of `text`, and for each of its units the [start, end) of the code point
// of `text` it came from.
struct Lowered {
    QString text;
    QList<int> from;
    QList<int> to;
};

Lowered lowered(const QString &text) {
    Lowered out;
    out.text.reserve(text.size());
    for (int i = 0; i < text.size();) {
        const int width =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
                ? 2
                : 1;
        const QString low = text.mid(i, width).toLower();
        for (int k = 0; k < low.size(); ++k) {
            out.from.append(i);
            out.to.append(i + width);
        }
        out.text += low;
        i += width;
    }
    return out;
}

// The matches of `q` in `s`, in positions of `s`.
QList<QPair<int, int>> find(const QString &s, const QString &q) {
    QList<QPair<int, int>> found;
    if (q.isEmpty())
        return found;
    const Lowered low = lowered(s);
    int at = 0;
    while ((at = int(low.text.indexOf(q, at))) >= 0) {
        const int start = low.from.at(at);
        const int end = low.to.at(at + q.size() - 1);
        // A match that begins inside the lowered form of a code point already marked (the dot
        // of a lowered "İ") does not overlap the one before.
        if (found.isEmpty() || start >= found.last().first + found.last().second)
            found.append({start, end - start});
        at += int(q.size());
    }
    return found;
}

} // namespace

QString lowerForm(const QString &text) {
    return lowered(text).text;
}

bool matchesLower(const QString &text, const QString &query) {
    const QString q = lowerForm(query.trimmed());
    return !q.isEmpty() && lowerForm(text).contains(q);
}

MarkedText markMatches(const QString &text, const QString &query) {
    QString s = text;
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString q = lowerForm(query);
    const auto first = find(s, q);
    if (!first.isEmpty() && first.first().first > 40) {
        int from = first.first().first - 30;
        // Never start on the second half of a surrogate pair.
        if (s.at(from).isLowSurrogate())
            --from;
        s = QStringLiteral("…") + s.mid(from);
    }
    return {s, find(s, q)};
}

QString markedStyledText(const MarkedText &marked, const QString &colour) {
    QString out;
    int at = 0;
    for (const auto &[start, length] : marked.marks) {
        out += marked.text.mid(at, start - at).toHtmlEscaped();
        out += QStringLiteral("<b><font color=\"%1\">%2</font></b>")
                   .arg(colour, marked.text.mid(start, length).toHtmlEscaped());
        at = start + length;
    }
    out += marked.text.mid(at).toHtmlEscaped();
    return out;
}
