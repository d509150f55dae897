// The SQLite engine (see db.hpp): the default, one file in the data folder.
#pragma once

#include <sqlite3.h>

#include "db/db.hpp"
