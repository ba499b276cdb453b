#include "app/core/version.h"
