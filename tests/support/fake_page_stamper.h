#pragma once

#include "printing/page_stamp.h"

#include <QList>

#include <exception>
#include <functional>
#include <optional>

namespace quorvel::test {

// A page stamper that marks the PDF instead of drawing on it ("stamped:" + the input), records
// each call, and raises `error` when set. onStamp runs as each call starts.
class FakePageStamper : public PageStamper {
public:
    struct Call {
        QByteArray pdf;
        std::optional<int> pageCount;
        std::optional<QString> fromNumber;
        std::optional<Instant> receivedAt;
    };

    FakePageStamper()
        : PageStamper(QString()) {}

    static QByteArray stamped(const QByteArray& pdf) { return "stamped:" + pdf; }

    std::exception_ptr error;
    std::function<void()> onStamp;
    QList<Call> calls;

    QCoro::Task<PdfDocument> stamp(QByteArray pdf, std::optional<int> pageCount,
                                   std::optional<QString> fromNumber,
                                   std::optional<Instant> receivedAt) override {
        calls.append(Call{pdf, pageCount, fromNumber, receivedAt});
        if (onStamp) onStamp();
        if (error) std::rethrow_exception(error);
        co_return stamped(pdf);
    }
};

} // namespace quorvel::test
