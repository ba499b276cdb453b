/*
 * Reads the peer address and method of the current request into a network::Asker, and flashes each
 * message of a refused outcome on its own.
 */
#include "app/routes/this_pc.h"

#include "web/context.h"
#include "web/request.h"
#include "web/session.h"

namespace app::routes::this_pc {

bool is_local_request() {
  return network::is_local_address(web::request().remote_addr);
}

network::Asker asker() {
  return network::Asker{is_local_request(), web::request().method == "POST"};
}

void flash_refusal(const support::Outcome<>& outcome) {
  for (const std::string& message : outcome.errors()) web::flash(message, "error");
}

}  // namespace app::routes::this_pc
