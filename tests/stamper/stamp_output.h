#pragma once

#include <QByteArray>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace quorvel::test {

// What `stamp` writes to the output file it is given, read back whole.
template <typename Stamp> QByteArray stampOutput(Stamp&& stamp) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose);
    if (!out) throw std::runtime_error("no temporary file");
    stamp(out.get());
    QByteArray bytes;
    std::rewind(out.get());
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0;)
        bytes.append(buffer, qsizetype(n));
    return bytes;
}

} // namespace quorvel::test
