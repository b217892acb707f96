#pragma once

// Kept free of Qt and C++20 types: qpdf's headers do not compile as C++20 with clang 14, so
// this part is built as C++17.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quorvel {

// One page of the document: a grey JPEG drawn by `content`, which names it /Im1 and the
// standard Helvetica font /F1.
struct ImagePage {
    std::string width; // page size in points, as PDF numbers
    std::string height;
    int pixelWidth = 0; // the JPEG's size
    int pixelHeight = 0;
    std::string content; // the page's content stream
};

// Appends one page's JPEG bytes to a sink; called while the document is written, one page at
// a time, so that no more than one JPEG is in memory.
using JpegReader =
    std::function<void(int page, const std::function<void(const unsigned char*, std::size_t)>&)>;

// Writes the PDF to `out`. The JPEGs go in unchanged and the content streams uncompressed.
// Throws std::exception when writing fails.
void writeImagePdf(const std::vector<ImagePage>& pages, const JpegReader& jpeg, std::FILE* out);

} // namespace quorvel
