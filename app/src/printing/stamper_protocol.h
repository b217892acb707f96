#pragma once

// How PageStamper and its helper process, quorvel-stamper, talk: the arguments the helper
// takes, and what its exit status means. On exit the helper's standard output holds one line:
// the message of its error, or how many pages it stamped.
//
//   quorvel-stamper --input-fd N --output-fd M [--dpi D] [--max-pages P] [--threads T]
//                   [--from NUMBER] [--received MS_SINCE_EPOCH]
//
// The input descriptor holds the fax PDF; the stamped PDF is written to the output descriptor
// from its start.

namespace quorvel::stamper_protocol {

constexpr int stamped = 0;      // the output holds the stamped PDF
constexpr int failed = 1;       // the fax cannot be stamped; the line says why
constexpr int usage = 2;        // the arguments are wrong
constexpr int tooManyPages = 3; // more pages than --max-pages; nothing was rendered

} // namespace quorvel::stamper_protocol
