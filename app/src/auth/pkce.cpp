/*
 * Makes the random and hashed strings for PKCE and reads the subject from a JWT payload. Random
 * text and challenge share one unpadded base64url encoder, so both fit in a URL without escaping.
 * The JWT reader undoes that encoding, then checks UTF-8 and JSON in turn, and a failed step ends
 * in nullopt.
 */
#include "auth/pkce.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringList>

#include <boost/json.hpp>

#include <vector>

namespace quorvel {

QString b64url(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString randomUrlSafe(int bytes) {
    if (bytes <= 0) return {};
    // 32-bit words from the system source (getrandom), cut to the requested length; every
    // byte is uniform over 0-255.
    std::vector<quint32> words((bytes + 3) / 4);
    // The word count rounds up: 5 bytes take (5 + 3) / 4 = 2 words, and the last 3 of their 8
    // bytes go unused.
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray raw(reinterpret_cast<const char*>(words.data()), bytes);
    return b64url(raw);
}

QString s256Challenge(const QString& verifier) {
    return b64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

std::optional<QString> jwtSubject(const QString& token) noexcept {
    try {
        const auto parts = token.split(QLatin1Char('.'));
        if (parts.size() != 3) return std::nullopt;
        QByteArray payload = parts[1].toLatin1();
        // Tolerate the standard alphabet and missing or present padding.
        payload.replace('+', '-').replace('/', '_');
        while (payload.endsWith('='))
            payload.chop(1);
        // Trailing padding is gone by now, so a remaining "=" sits inside the data.
        if (payload.contains('=')) return std::nullopt;
        const auto decoded = QByteArray::fromBase64Encoding(
            payload, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        // The strict decode makes invalid UTF-8 give nullopt rather than a subject with
        // replacement characters.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(*decoded);
        if (utf8.hasError()) return std::nullopt;
        const QByteArray json = text.toUtf8();
        boost::system::error_code ec;
        const boost::json::value doc = boost::json::parse(
            boost::json::string_view(json.constData(), std::size_t(json.size())), ec);
        if (ec || !doc.is_object()) return std::nullopt;
        const auto* sub = doc.get_object().if_contains("sub");
        if (!sub || !sub->is_string()) return std::nullopt;
        return QString::fromUtf8(sub->get_string().data(), qsizetype(sub->get_string().size()));
    } catch (...) {
        // An exception leaving a noexcept function would end the program.
        return std::nullopt;
    }
}

} // namespace quorvel
