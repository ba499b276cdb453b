#pragma once
// The names a page template reads from its context that a base template it
// extends sets at its top level. A base's top-level `{% set %}` (or macro or
// import) lands among the page's variables after the page's own and before
// its blocks run, so a block that reads the same name gets the base's value
// instead of the one its view handed in, without a word: the page simply
// shows the wrong thing. The tests run this over every shipped template.

#include <string>
#include <vector>

#include "jinja/environment.h"

namespace app {

struct ShadowedName {
  std::string page;  // the template whose blocks read the name
  std::string base;  // the template that sets it at its top level
  std::string name;

  bool operator==(const ShadowedName&) const = default;
};

// Every name a template of `names` (loaded through `env`) reads from the
// context, in its blocks, macros and the templates it includes, that a
// template it extends, directly or further up, sets at its top level. Names
// a loop, macro, `with` or block binds around the read are its own. Bases
// are followed where the `extends` names them as text (both sides of an
// `if`). Sorted by page, base and name. Throws what loading throws.
std::vector<ShadowedName> names_shadowed_by_bases(const jinja::Environment& env, const std::vector<std::string>& names);

}  // namespace app
