#pragma once

// How PageStamper and its helper process, quorvel-stamper, talk: the arguments the helper
// takes, what it reads on standard input, and what its exit status means. On exit the helper's
// standard output holds one line: the message of its error, or how many pages it stamped.
//
//   quorvel-stamper --input-fd N --output-fd M [--dpi D] [--max-pages P] [--threads T]
//                   [--page-seconds S]
//
// The input descriptor holds the fax PDF; the stamped PDF is written to the output descriptor
// from its start. Standard input holds the footer's details, one per line, and ends: the
// sender's number is no business of anyone who lists processes.
//
//   from NUMBER
//   received MS_SINCE_EPOCH
//
// QUORVEL_STAMPER_THREADS in the environment sets the render threads like --threads.

namespace quorvel::stamper_protocol {

constexpr int stamped = 0;      // the output holds the stamped PDF
constexpr int failed = 1;       // the fax cannot be stamped; the line says why
constexpr int usage = 2;        // the arguments are wrong
constexpr int tooManyPages = 3; // more pages than --max-pages; nothing was rendered

// Most the helper reads from standard input.
constexpr int maxDetailsBytes = 4096;

} // namespace quorvel::stamper_protocol
