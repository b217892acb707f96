/*
 * Runs pdfinfo and pdftotext as child processes and turns their printed output into page sizes and
 * page texts for tests. Both readers go through runTool, so a tool that fails ends in an exception
 * instead of an empty result. The tools need a file: the path overloads take one that exists, and
 * the QByteArray overloads write the bytes to a PdfFile first.
 */
#pragma once

// Reading PDFs back with poppler-utils, as a person would check a printout.

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <stdexcept>
#include <vector>

namespace quorvel::test {

// Runs a tool to completion; its standard output, or an exception with its error output.
inline QString runTool(const QString& tool, const QStringList& args) {
    QProcess process;
    process.start(tool, args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        throw std::runtime_error(
            (tool + QStringLiteral(" failed: ") + QString::fromUtf8(process.readAllStandardError()))
                .toStdString());
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A PDF's bytes in a temporary file, for the tools that read files.
class PdfFile {
public:
    explicit PdfFile(const QByteArray& pdf)
        : _path(_dir.filePath(QStringLiteral("in.pdf"))) {
        QFile file(_path);
        if (!_dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
            throw std::runtime_error("cannot write the PDF");
    }
    const QString& path() const { return _path; }

private:
    // Must stay declared before _path, whose initialiser asks it for the file name. Its destructor
    // deletes the directory with the PDF.
    QTemporaryDir _dir;
    QString _path;
};

struct PagePoints {
    double width;
    double height;
};

inline std::vector<PagePoints> pageSizes(const QString& path) {
    const QString info = runTool(QStringLiteral("pdfinfo"), {path});
    // The page count is read first because pdfinfo prints a numbered size line for each page only
    // when it is given a page range.
    const QString pages =
        QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info).captured(1);
    const QString sizes =
        runTool(QStringLiteral("pdfinfo"),
                {QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"), pages, path});
    std::vector<PagePoints> out;
    static const QRegularExpression re(
        QStringLiteral("Page\\s+\\d+ size:\\s+([0-9.]+) x ([0-9.]+) pts"));
    for (auto it = re.globalMatch(sizes); it.hasNext();) {
        const auto m = it.next();
        out.push_back({m.captured(1).toDouble(), m.captured(2).toDouble()});
    }
    return out;
}

// The text of each page, trimmed.
inline QStringList pageTexts(const QString& path) {
    QStringList pages =
        runTool(QStringLiteral("pdftotext"),
                {QStringLiteral("-enc"), QStringLiteral("UTF-8"), path, QStringLiteral("-")})
            .split(QChar(u'\f'));
    // pdftotext ends each page with a form feed, so two pages split into three pieces. Only the
    // last piece goes; a blank page keeps its empty entry.
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty()) pages.removeLast();
    for (QString& page : pages)
        page = page.trimmed();
    return pages;
}

inline std::vector<PagePoints> pageSizes(const QByteArray& pdf) {
    // The temporary PdfFile lives until the end of this statement, so the file exists while the
    // tools read it.
    return pageSizes(PdfFile(pdf).path());
}
inline QStringList pageTexts(const QByteArray& pdf) {
    return pageTexts(PdfFile(pdf).path());
}

} // namespace quorvel::test
