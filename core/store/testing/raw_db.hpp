// For tests, benches, fuzz targets and test programs only: the store's connections and its SQLite
// wrapper, to seed a database with rows no operation writes, to damage it, to make the N-th
// statement fail, or to read what a test checks. Production code never includes it
// (scripts/check-layers).
#pragma once

#include "core/store/internal/connections.hpp"
#include "core/store/sqlite.hpp"
