// HTTP status codes with their reason phrases ("401 Unauthorized"). The
// phrase is looked up, not taken from the reply: libcurl does not keep it
// and HTTP/2 replies carry none.
#pragma once

#include <string>

namespace pelorix::ai {

// "404 Not Found"; the number alone for a code without a known phrase.
std::string http_status_text(long status);

}  // namespace pelorix::ai
