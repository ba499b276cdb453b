// HTTP error exceptions. Views and hooks raise them (or call abort); the
// application turns them into answers through its error handlers, or into
// the plain default answer below.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "web/headers.h"

namespace web {

class Response;

class HTTPException : public std::runtime_error {
 public:
  HTTPException(int code, std::string description = {});
  int code() const { return code_; }
  // The reason phrase ("Not Found").
  std::string name() const;
  const std::string& description() const { return description_; }
  // Extra headers of the default answer (Allow, Location).
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // The default answer: a small English HTML page with the status.
  virtual Response get_response() const;

 private:
  int code_;
  std::string description_;
  Headers headers_;
};

class BadRequest : public HTTPException {
 public:
  explicit BadRequest(std::string description = {}) : HTTPException(400, std::move(description)) {}
};
class Forbidden : public HTTPException {
 public:
  explicit Forbidden(std::string description = {}) : HTTPException(403, std::move(description)) {}
};
class NotFound : public HTTPException {
 public:
  explicit NotFound(std::string description = {}) : HTTPException(404, std::move(description)) {}
};
class MethodNotAllowed : public HTTPException {
 public:
  explicit MethodNotAllowed(std::vector<std::string> valid_methods = {}, std::string description = {});
  const std::vector<std::string>& valid_methods() const { return valid_methods_; }

 private:
  std::vector<std::string> valid_methods_;
};
class RequestEntityTooLarge : public HTTPException {
 public:
  explicit RequestEntityTooLarge(std::string description = {}) : HTTPException(413, std::move(description)) {}
};
class InternalServerError : public HTTPException {
 public:
  explicit InternalServerError(std::string description = {}) : HTTPException(500, std::move(description)) {}
};
// The routing's redirect to the canonical URL (the trailing slash).
class RequestRedirect : public HTTPException {
 public:
  explicit RequestRedirect(std::string new_url);
  const std::string& new_url() const { return new_url_; }
  Response get_response() const override;

 private:
  std::string new_url_;
};

// The reason phrase of a status ("Not Found"); "Unknown" for others.
std::string status_reason(int code);

// Raises the HTTP error of `code` (NotFound for 404 ...).
[[noreturn]] void abort(int code, std::string description = {});

}  // namespace web
