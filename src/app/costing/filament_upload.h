#pragma once
// The filament import of an uploaded CSV file, as the materials page and the
// filament step of the setup wizard both run it.

namespace web {
class Request;
}

namespace app::filaments {

// Takes the request's file "file": a backup labelled "vor-materialimport"
// first (no import when it fails), then the import and its commit. The
// outcome is flashed: the summary of the counts, or why nothing was
// imported. Needs an application context.
void import_upload(const web::Request& request);

}  // namespace app::filaments
