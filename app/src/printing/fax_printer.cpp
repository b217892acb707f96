#include "printing/fax_printer.h"

#include <algorithm>

namespace quorvel {

PrintingPackagePrinter::PrintingPackagePrinter(PrintingService& service)
    : _service(service) {}

QCoro::Task<QList<PrinterInfo>> PrintingPackagePrinter::listPrinters() {
    const QList<ServicePrinter> found = co_await _service.printers();
    QList<PrinterInfo> printers;
    printers.reserve(found.size());
    for (const ServicePrinter& printer : found)
        printers.append(PrinterInfo{printer.id, printer.name, printer.isDefault});
    co_return printers;
}

QCoro::Task<bool> PrintingPackagePrinter::isAvailable(QString printerId) {
    const QList<PrinterInfo> printers = co_await listPrinters();
    co_return std::any_of(printers.cbegin(), printers.cend(),
                          [&](const PrinterInfo& printer) { return printer.id == printerId; });
}

QCoro::Task<PrintOutcome> PrintingPackagePrinter::printPdf(QString printerId, PdfDocument pdf,
                                                           QString jobName) {
    // A fresh listing every time: the printer may have been removed since the last look, and
    // the service may match names more loosely than the exact identifier the user chose.
    const QList<PrinterInfo> printers = co_await listPrinters();
    const auto chosen =
        std::find_if(printers.cbegin(), printers.cend(),
                     [&](const PrinterInfo& printer) { return printer.id == printerId; });
    if (chosen == printers.cend()) co_return PrintOutcome::printerMissing;
    const bool accepted =
        co_await _service.printPdf(chosen->id, std::move(pdf), std::move(jobName));
    co_return accepted ? PrintOutcome::printed : PrintOutcome::failed;
}

} // namespace quorvel
