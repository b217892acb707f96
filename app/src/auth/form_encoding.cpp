/*
 * Converts between text and form encoding, splitting on the separators while the text is still
 * escaped and decoding each part afterwards.
 */
#include "auth/form_encoding.h"

#include <QUrl>

namespace quorvel {

namespace {

QString decodePart(QByteArray text) {
    // Plus signs become spaces before unescaping; the other order would also turn an escaped plus,
    // "%2B", into a space.
    text.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

} // namespace

QByteArray formEncode(const QString& text) {
    // toPercentEncoding leaves exactly the unreserved characters (letters, digits, -._~).
    return QUrl::toPercentEncoding(text).replace("%20", "+");
}

QByteArray formEncode(const FormFields& fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty()) out += '&';
        out += formEncode(name) + '=' + formEncode(value);
    }
    return out;
}

FormFields formDecode(const QByteArray& text) {
    FormFields fields;
    for (const QByteArray& pair : text.split('&')) {
        if (pair.isEmpty()) continue;
        // The first "=" splits, so "a=b=c" gives the name "a" and the value "b=c".
        const qsizetype eq = pair.indexOf('=');
        fields.append({decodePart(eq < 0 ? pair : pair.left(eq)),
                       eq < 0 ? QString() : decodePart(pair.mid(eq + 1))});
    }
    return fields;
}

} // namespace quorvel
