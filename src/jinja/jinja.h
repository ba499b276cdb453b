// The template engine: Jinja2-compatible templates for pages, mails and PDFs.
#pragma once

#include "jinja/environment.h"
#include "jinja/error.h"
#include "jinja/value.h"
