#pragma once
// Expected digests of the shipped templates, produced from the templates
// folder when the program is built (see core/manifest_gen.cpp). Key: the template
// name as render, include and extends calls write it ("orders/show.html");
// value: its digest (app::template_digest). Read only.

#include <map>
#include <string>

namespace norvelka_manifest {

extern const std::map<std::string, std::string, std::less<>> TEMPLATE_HASHES;

}  // namespace norvelka_manifest
