#pragma once

#include "common/error.h"
#include "printing/pdf_document.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

namespace quorvel {

// The printing service itself failed (no print system reachable or answering); its message
// says what went wrong.
class PrintingServiceError : public Error {
public:
    using Error::Error;
};

// One printer as the printing service reports it.
struct ServicePrinter {
    QString id;   // the service's identifier, matched exactly
    QString name; // display name
    bool isDefault = false;
};

// The platform printing plug-in. Owned by the host, used from the event loop only; its
// blocking work runs off that thread. Failures of the service raise PrintingServiceError.
class PrintingService {
public:
    virtual ~PrintingService() = default;
    // Every printer the service knows, in the service's order.
    virtual QCoro::Task<QList<ServicePrinter>> printers() = 0;
    // Prints `pdf` on the printer with exactly this identifier under `jobName`, without a
    // dialog, with the printer's own settings and every page fitted to its paper. True when
    // the service took the document and may print it; false when it refused it or the printer
    // is gone, so that nothing of it will print.
    virtual QCoro::Task<bool> printPdf(QString printerId, PdfDocument pdf, QString jobName) = 0;
};

} // namespace quorvel
