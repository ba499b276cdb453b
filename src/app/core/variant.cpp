// Which variant a program is: compiled once per variant, linked once per program.
#include "app/core/version.h"

namespace app::version {

#if defined(NORVELKA_DEVELOPMENT) && NORVELKA_DEVELOPMENT
const bool DEVELOPMENT_RUN = true;
#else
const bool DEVELOPMENT_RUN = false;
#endif

}  // namespace app::version
