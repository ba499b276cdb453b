// The function types of views, hooks and error handlers.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace web {

class Application;
class HTTPException;
class Request;
class Response;

// A view answers a request; its URL arguments are in request.view_args.
using View = std::function<Response(Request& request)>;
// A before-request hook: an answer ends the chain and becomes the response.
using BeforeRequestHook = std::function<std::optional<Response>(Request& request)>;
// A check of a request's head alone, run before its body is read: false
// refuses the request (the pipeline then gives the refusal's answer).
using HeadCheck = std::function<bool(const Request& request)>;
// An after-request hook may change the response or replace it.
using AfterRequestHook = std::function<void(Response& response)>;
// Handler of HTTP errors: an answer, or nullopt for the plain default answer.
using HttpErrorHandler = std::function<std::optional<Response>(const HTTPException& error)>;
// Handler of every other exception (rethrow `error` to inspect it).
using ExceptionHandler = std::function<Response(std::exception_ptr error)>;
// Receiver of flashed messages.
using FlashReceiver = std::function<void(Application& app, const std::string& message, const std::string& category)>;

// The default methods of a route.
inline const std::set<std::string> kGet = {"GET"};

}  // namespace web
