#pragma once

// Kept free of Qt and C++20 types: qpdf's headers do not compile as C++20 with clang 14, so
// this part is built as C++17.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quorvel {

// One page of the document: an image drawn by `content`, which names it /Im1 and the
// standard Helvetica font /F1.
struct ImagePage {
    std::string width; // page size in points, as PDF numbers
    std::string height;
    int pixelWidth = 0; // the image's size
    int pixelHeight = 0;
    std::string content; // the page's content stream
    // The image's encoded bytes, as stream `image` of the reader; pages naming the same
    // stream share one image object.
    int image = 0;
    // The image dictionary's entries besides its size; empty for a grey JPEG.
    std::string entries;
    int globals = -1; // the stream of the image's JBIG2 globals, if any
};

// Appends the bytes of one stream to a sink; called while the document is written, one
// stream at a time, so that no more than one image is in memory.
using StreamReader =
    std::function<void(int stream, const std::function<void(const unsigned char*, std::size_t)>&)>;

// Writes the PDF to `out`. The images go in unchanged and the content streams uncompressed.
// Throws std::exception when writing fails.
void writeImagePdf(const std::vector<ImagePage>& pages, const StreamReader& read, std::FILE* out);

} // namespace quorvel
