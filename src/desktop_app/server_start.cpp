#include "desktop_app/server_start.h"

#include "app/application.h"
#include "app/backup.h"
#include "app/core/config.h"
#include "app/data_folder/choice.h"
#include "app/db/connection.h"
#include "app/instance_lock.h"
#include "app/legal_watch.h"
#include "app/network.h"
#include "app/payment_poller.h"
#include "app/printers/bambu_client.h"
#include "app/printers/print_monitor.h"
#include "app/printers/printer_http.h"
#include "app/updater/updater.h"
#include "app/notifications.h"
#include "support/log.h"
#include "support/stop_signal.h"
#include "web/context.h"

namespace desktop_app {

namespace {
const support::log::Logger root("root");

const char* MOVE_LINK = "/einstellungen/?tab=system#section-datenordner";

// Notifications of workers are stored in an application context of their own.
app::backup::Notifier notifier(web::Application& application) {
  return
      [&application](const std::string& message, const std::string& category, const std::optional<std::string>& link) {
        web::AppContext ctx(application);
        app::notifications::push(message, category, link);
      };
}
}  // namespace

void RunningServer::shutdown() {
  // Raised first: the server waits for the requests in progress, and one
  // that waits on a slow peer (the copy of a sent mail) ends at this signal.
  support::program_stop().request();
  if (server) server->stop();
}

namespace {
// The workers of a full start, in the order in which they start. The instance
// lock goes first so that every later worker and the first request know whether
// this process holds the data folder.
void _start_workers(web::Application& application, bool share_on_lan) {
  // The workers of a full start, in this order (each with uses_reloader = false):
  //
  //   # | worker                                        | state
  //   1 | instance_lock::start (lock file, exit hook,    | started here
  //     |   heartbeat; gets the LAN address when shared) |
  //   2 | backup::start (daily backup)                   | started here
  //   3 | legal_watch::start (linked legal texts)        | started here
  //   4 | updater::start (update check)                  | started here
  //   5 | payment_poller::start (payment provider)       | started here
  //   6 | app::printers::bambu::start (printer cloud and LAN)    | started here
  //   7 | app::printers::http::start (HTTP printers)            | started here
  //   8 | app::printers::monitor::start (print monitor)           | started here
  //
  // The lock goes first: its start reads the lock file before it returns, so
  // every later worker's first pass already knows whether it may work.
  std::optional<std::string> lan_url;
  if (share_on_lan) lan_url = app::network::lan_url();
  app::instance_lock::start(application, false, lan_url);

  const auto& config = app::config::get();
  app::backup::WorkerOptions backup_options;
  backup_options.notify = notifier(application);
  backup_options.is_active = [] { return app::instance_lock::is_active(); };
  app::backup::start({config.DATA_DIR, config.DATABASE}, backup_options, false);

  // Works only while this process holds the data folder (asks the lock at every wake).
  app::legal_watch::start(config, false);
  app::updater::start(application, false);
  // Works only while this process holds the data folder (asks the lock before every pass).
  app::payment_poller::start(application);
  // The printer connections only read the database: they run whether or
  // not this process holds the data folder.
  app::printers::bambu::start(application, false);
  app::printers::http::start(application, false);
  // Writes notifications: its passes run only while this process holds the data folder.
  app::printers::monitor::start(application, false);
}
}  // namespace

std::unique_ptr<RunningServer> _start_server(const std::string& host, int port) {
  auto running = std::make_unique<RunningServer>();
  running->app = app::create_app();
  bool share_on_lan = false;
  {
    web::AppContext ctx(*running->app);
    share_on_lan = app::network::lan_access_enabled(app::db::get_db());
    if (auto result = app::data_folder::consume_result(); result && result->is_object() && !result->empty()) {
      std::string message;
      if (auto it = result->find("message"); it != result->end() && it->is_string()) message = it->get<std::string>();
      if (message.empty()) message = "Datenordner geändert.";
      bool ok = false;
      if (auto it = result->find("ok"); it != result->end() && it->is_boolean()) ok = it->get<bool>();
      app::notifications::push(message, ok ? "success" : "error", std::string(MOVE_LINK));
    }
  }
  running->bind_address = share_on_lan ? "0.0.0.0" : host;
  _start_workers(*running->app, share_on_lan);
  // This PC is what the program counts as such everywhere: other devices
  // may not crowd out its connections.
  web::ServerOptions options;
  options.own_addresses.assign(app::network::LOCAL_ADDRESSES.begin(), app::network::LOCAL_ADDRESSES.end());
  running->server = std::make_unique<web::Server>(*running->app, std::move(options));
  running->port = running->server->start(running->bind_address, port);
  root.info("Server lauscht auf " + running->bind_address + ":" + std::to_string(running->port) +
            (share_on_lan ? " (Heimnetz freigegeben)" : ""));
  return running;
}

}  // namespace desktop_app
