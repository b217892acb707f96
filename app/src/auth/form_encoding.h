#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace quorvel {

using FormFields = QList<QPair<QString, QString>>;

// application/x-www-form-urlencoded, as OAuth requests, the authorization URL's query and the
// browser's redirect use it: UTF-8 percent-escapes for everything but ASCII letters, digits
// and -._~, a space as "+".
QByteArray formEncode(const QString& text);
// "name=value" pairs joined with "&", in order.
QByteArray formEncode(const FormFields& fields);

// The pairs of a form or query string in order ("+" is a space, a name without "=" has an
// empty value, empty pieces are skipped).
FormFields formDecode(const QByteArray& text);

} // namespace quorvel
