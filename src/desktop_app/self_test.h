#pragma once
// The self-test ("--selbsttest"): builds the whole web application on a
// fresh temporary data folder, asks it for pages through the in-process test
// client, and checks that the delivered program's protections are on, that a
// PDF can be printed, that the window library loads and that the shipped data
// files are there. One line per check on standard output; no log, server,
// worker or window.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace desktop_app {

struct StartConstants;

// Makes a new, empty folder "norvelka-selbsttest-…" in the system's
// temporary folder and points KESTRUN_DATA_DIR at it; before anything has
// read the configuration.
std::filesystem::path _prepare_self_test_folder();

// Runs one check: prints "OK    <name>[ - <detail>]", or on an error adds
// the name to `failures`, prints "FEHLER <name>: <kind>('<message>')" and
// writes the kind and message to standard error.
void check(std::ostream& out, std::vector<std::string>& failures, const std::string& name,
           const std::function<std::string()>& func);

// The whole self-test on the data folder KESTRUN_DATA_DIR names, which it
// removes at its end; 0 when every check passed, else 1. An error while the
// application or its test client is made leaves it (the folder stays).
int self_test(const StartConstants& c);

}  // namespace desktop_app
