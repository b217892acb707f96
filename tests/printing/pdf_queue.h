#pragma once

#include <QString>

namespace quorvel::test {

// The PPD of cups-filters' PDF printer, handed to lpadmin as a file (-P): naming a model (-m)
// needs cups-driverd, which only the full cups package brings.
inline QString pdfPrinterPpd() {
    return QStringLiteral("/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd");
}

} // namespace quorvel::test
