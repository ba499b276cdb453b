#pragma once
// The application-wide guards that answer a request before its view: the
// document mode and the own orders. The application factory registers them.

namespace web {
class Application;
}

namespace app::routes::guards {

// The document-mode guard: an endpoint the shop's document mode closes is
// refused with why, back to the page the post came from or to the start page.
void register_package_guard(web::Application& app);

// Own orders have no customer flows: such an endpoint for an own order is
// refused and leads to the order page.
void register_own_order_guard(web::Application& app);

}  // namespace app::routes::guards
