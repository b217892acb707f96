/*
 * Turns a captured exception into text and logs it beside the name of the work.
 */
#include "common/start_detached.h"

#include "common/error.h"

#include <QtGlobal>

namespace quorvel {

void reportStrayError(const QString& what, std::exception_ptr error) {
    const QString text = messageOf(error);
    qWarning("%s failed: %s", qUtf8Printable(what), qUtf8Printable(text));
}

} // namespace quorvel
