/*
 * Turns status codes into typed exceptions, and exceptions into HTTP answers. One constant table
 * supplies the reason phrases and default explanations, and the base constructor and status_reason
 * both look codes up in it. abort picks the class to throw. Code that catches the exception by
 * reference can call the virtual get_response, which builds a small HTML page or, for
 * RequestRedirect, a redirect.
 */
#include "web/errors.h"

#include "web/response.h"

namespace web {

namespace {

// One row of the table. The description is empty in the success and redirect rows, so an exception
// made with such a code and no text of its own has an empty description.
struct StatusText {
  int code;
  const char* name;
  const char* description;
};

// Reason phrases and the default explanations of the plain error answers.
constexpr StatusText kStatus[] = {
    {200, "OK", ""},
    {201, "Created", ""},
    {204, "No Content", ""},
    {301, "Moved Permanently", ""},
    {302, "Found", ""},
    {303, "See Other", ""},
    {304, "Not Modified", ""},
    {307, "Temporary Redirect", ""},
    {308, "Permanent Redirect", ""},
    {400, "Bad Request", "The browser (or proxy) sent a request that this server could not understand."},
    {401, "Unauthorized",
     "The server could not verify that you are authorized to access the URL requested. You either supplied the "
     "wrong credentials (e.g. a bad password), or your browser doesn't understand how to supply the credentials "
     "required."},
    {403, "Forbidden",
     "You don't have the permission to access the requested resource. It is either read-protected or not readable "
     "by the server."},
    {404, "Not Found",
     "The requested URL was not found on the server. If you entered the URL manually please check your spelling and "
     "try again."},
    {405, "Method Not Allowed", "The method is not allowed for the requested URL."},
    {406, "Not Acceptable",
     "The resource identified by the request is only capable of generating response entities which have content "
     "characteristics not acceptable according to the accept headers sent in the request."},
    {408, "Request Timeout",
     "The server closed the network connection because the browser didn't finish the request within the specified "
     "time."},
    {409, "Conflict",
     "A conflict happened while processing the request. The resource might have been modified while the request "
     "was being processed."},
    {410, "Gone",
     "The requested URL is no longer available on this server and there is no forwarding address. If you followed "
     "a link from a foreign page, please contact the author of this page."},
    {411, "Length Required", "A request with this method requires a valid <code>Content-Length</code> header."},
    {412, "Precondition Failed", "The precondition on the request for the URL failed positive evaluation."},
    {413, "Request Entity Too Large", "The data value transmitted exceeds the capacity limit."},
    {414, "Request URI Too Long",
     "The length of the requested URL exceeds the capacity limit for this server. The request cannot be processed."},
    {415, "Unsupported Media Type", "The server does not support the media type transmitted in the request."},
    {416, "Requested Range Not Satisfiable", "The server cannot provide the requested range."},
    {422, "Unprocessable Entity", "The request was well-formed but was unable to be followed due to semantic errors."},
    {423, "Locked", "The resource that is being accessed is locked."},
    {428, "Precondition Required",
     "This request is required to be conditional; try using \"If-Match\" or \"If-Unmodified-Since\"."},
    {429, "Too Many Requests", "This user has exceeded an allotted request count. Try again later."},
    {431, "Request Header Fields Too Large", "One or more header fields exceeds the maximum size."},
    {500, "Internal Server Error",
     "The server encountered an internal error and was unable to complete your request. Either the server is "
     "overloaded or there is an error in the application."},
    {501, "Not Implemented", "The server does not support the action requested by the browser."},
    {502, "Bad Gateway", "The proxy server received an invalid response from an upstream server."},
    {503, "Service Unavailable",
     "The server is temporarily unable to service your request due to maintenance downtime or capacity problems. "
     "Please try again later."},
    {504, "Gateway Timeout", "The connection to an upstream server timed out."},
};

// Scans the table from the top and returns a pointer into it, which stays valid for the whole run,
// or null for an unlisted code such as 418. Callers have to check for null.
const StatusText* find_status(int code) {
  for (const auto& s : kStatus)
    if (s.code == code) return &s;
  return nullptr;
}

}  // namespace

std::string status_reason(int code) {
  const StatusText* s = find_status(code);
  return s ? s->name : "Unknown";
}

// The text of what() is built from the code and its phrase alone, for example "404 Not Found", or
// "418 Unknown" for an unlisted code. A custom description does not appear in it.
HTTPException::HTTPException(int code, std::string description)
    : std::runtime_error(std::to_string(code) + " " + status_reason(code)),
      code_(code),
      description_(std::move(description)) {
  // Tests the member, as the parameter has been moved from. Empty means "use the default", so a
  // listed error code cannot be given a blank explanation, while an unlisted code stays blank.
  if (description_.empty()) {
    const StatusText* s = find_status(code);
    if (s) description_ = s->description;
  }
}

std::string HTTPException::name() const {
  return status_reason(code_);
}

Response HTTPException::get_response() const {
  // For 404 the title is "404 Not Found", while the heading below carries the phrase alone.
  std::string title = std::to_string(code_) + " " + name();
  Response response("<!doctype html>\n<html lang=en>\n<title>" + title + "</title>\n<h1>" + name() + "</h1>\n<p>" +
                        description_ + "</p>\n",
                    code_);
  // Copies the extra headers once the response exists, so that the Allow header of a 405 reaches
  // the default answer.
  for (const auto& [k, v] : headers_) response.headers.set(k, v);
  return response;
}

MethodNotAllowed::MethodNotAllowed(std::vector<std::string> valid_methods, std::string description)
    : HTTPException(405, std::move(description)), valid_methods_(std::move(valid_methods)) {
  // Without known methods, as after abort(405), no Allow header is set at all. The separator is
  // skipped while the text is still empty, so GET and POST give "GET, POST".
  if (!valid_methods_.empty()) {
    std::string allow;
    for (const auto& m : valid_methods_) allow += (allow.empty() ? "" : ", ") + m;
    headers().set("Allow", allow);
  }
}

// Status 308 makes the client repeat the request with the same method and body, so a redirected
// POST stays a POST.
RequestRedirect::RequestRedirect(std::string new_url) : HTTPException(308), new_url_(std::move(new_url)) {}

// Replaces the HTML page of the base class. Unlike the base version it does not copy headers(), so
// entries added there do not reach this answer.
Response RequestRedirect::get_response() const {
  return redirect(new_url_, code());
}

// Throws the concrete class for the codes with a case of their own, so that a catch for NotFound
// also matches abort(404).
void abort(int code, std::string description) {
  switch (code) {
    case 400:
      throw BadRequest(std::move(description));
    case 403:
      throw Forbidden(std::move(description));
    case 404:
      throw NotFound(std::move(description));
    case 405:
      throw MethodNotAllowed({}, std::move(description));
    case 413:
      throw RequestEntityTooLarge(std::move(description));
    case 500:
      throw InternalServerError(std::move(description));
    // Codes such as 401 or 429 arrive as a plain HTTPException, so a handler has to tell them
    // apart by code(). 308 lands here too and answers with the HTML page, since there is no target
    // URL to redirect to.
    default:
      throw HTTPException(code, std::move(description));
  }
}

}  // namespace web
