#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Text from a client (a document or printer name, a header) made safe for one log line: control
// characters become \n, \r, \t, \xNN (C0 and DEL) or \u00NN (C1), and the Unicode line and
// paragraph separators and bidirectional controls become \uNNNN, so a page can neither split an
// event over several lines (in any viewer), reorder what an admin reads, nor send escape sequences
// to the console. Other text stays unchanged.
std::string log_escape(std::string_view text);

// Page text for a log line: cut to an excerpt (text/excerpt.h), then escaped.
std::string log_excerpt(std::string_view text);

}  // namespace tavrel
