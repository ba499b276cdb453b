#pragma once
// The database layer in one include.

#include "sql/connection.h"
#include "sql/error.h"
#include "sql/row.h"
#include "sql/schema.h"
#include "sql/value.h"
