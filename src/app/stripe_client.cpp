#include "app/stripe_client.h"

#include "app/db/connection.h"

namespace app::stripe_client {

bool is_enabled(sql::Connection& db) {
  const auto key = db::get_setting(db, "stripe_secret_key");
  return key && !key->empty();
}

bool links_enabled(sql::Connection& db) {
  return is_enabled(db) && db::get_setting(db, "stripe_offered").value_or("") != "0";
}

}  // namespace app::stripe_client
