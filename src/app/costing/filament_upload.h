#pragma once
// The filament import of an uploaded CSV file, as the materials page and the
// filament step of the setup wizard both run it.

#include <string>

#include "support/outcome.h"

namespace web {
class FileStorage;
}

namespace app::costing::filaments {

// Imports the uploaded file (none: nothing was chosen): a backup labelled
// "vor-materialimport" first (no import when it fails), then the import and
// its commit. The summary of the counts; refused with why nothing was
// imported. Needs an application context.
support::Outcome<std::string> import_upload(const web::FileStorage* upload);

}  // namespace app::costing::filaments
