#include "common/start_detached.h"

#include "common/error.h"

#include <QtGlobal>

namespace quorvel {

void reportStrayError(const QString& what, std::exception_ptr error) {
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        text = e.message();
    } catch (const std::exception& e) {
        text = QString::fromLocal8Bit(e.what());
    } catch (...) {
        text = QStringLiteral("an unknown exception");
    }
    qWarning("%s failed: %s", qUtf8Printable(what), qUtf8Printable(text));
}

} // namespace quorvel
