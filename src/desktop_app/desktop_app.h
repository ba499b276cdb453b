#pragma once
// The start script: decides how this process runs and ends it with a defined exit code.

#include <filesystem>
#include <string>
#include <vector>

namespace desktop_app {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int PORT = 5000;

struct StartConstants {
  std::filesystem::path PROJECT_DIR;  // folder of the running program file
  bool SELF_TEST = false;
  std::string URL;                  // http://127.0.0.1:5000/
  std::filesystem::path LOCAL_DIR;  // ~/.norvelka
  std::filesystem::path LOG_PATH;   // ~/.norvelka/norvelka.log
  std::string first_page;           // first argument after the program name, if any
};

StartConstants compute_constants(const std::vector<std::string>& args);

// Creates LOCAL_DIR and routes the process log into LOG_PATH; replaces missing
// standard streams by the log file.
void _setup_logging(const StartConstants& c);

namespace detail {
// True when a TCP connection to host:port is established within 0.5 s.
bool _port_in_use(const std::string& host = HOST, int port = PORT);
}  // namespace detail

// Whether a graphical display is there to show windows on (DISPLAY or WAYLAND_DISPLAY set).
bool _has_display();

int main(const std::vector<std::string>& args);

}  // namespace desktop_app
