/*
 * Tunes the allocator first, then passes the arguments to desktop_app::main; an escaping
 * std::exception ends in exit code 1.
 */
#include <exception>
#include <iostream>

#include "desktop_app/desktop_app.h"
#include "support/allocator.h"

int main(int argc, char** argv) {
  support::tune_allocator();
  std::vector<std::string> args(argv, argv + argc);
  try {
    return desktop_app::main(args);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
