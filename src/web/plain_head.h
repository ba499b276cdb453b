// A request head the server answers itself, without the library's reading
// and writing of heads (see Server::Http::answer_plain).
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string_view>

namespace web {

// A request head the server answers without the library's reading and
// writing: GET or HEAD over HTTP/1.1, whole in the bytes at hand, every line
// ended by CRLF, no body, no byte ranges, no interim answer, the connection
// kept, and fields the library would take as they stand (none empty, none
// with a percent sign, which the library decodes, none of the names it sets
// itself). Anything else goes the library's way. Fills `req` as the library
// would and returns the head's length, 0 when it is not such a head.
size_t read_plain_head(std::string_view bytes, httplib::Request& req);

}  // namespace web
