#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvel {

// Base64url (RFC 4648 §5) without "=" padding.
QString b64url(const QByteArray& bytes);

// `bytes` bytes from the operating system's secure random source, base64url encoded:
// 32 bytes give the 43-character PKCE verifier, 16 bytes the 22-character OAuth state.
QString randomUrlSafe(int bytes = 32);

// The PKCE S256 challenge of a verifier (RFC 7636): base64url of SHA-256 of its ASCII bytes.
QString s256Challenge(const QString& verifier);

// The "sub" claim of a three-part JWT, read without verifying the signature; nullopt for
// anything else. Only labels whose local data is whose; it grants nothing. Never throws.
std::optional<QString> jwtSubject(const QString& token) noexcept;

} // namespace quorvel
