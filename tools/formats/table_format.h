// CSV and TSV tables (csv.h), as chanlog export writes them and chanlog import reads them.
#pragma once

#include <memory>

#include "formats/format.h"

namespace chanlog::cli {

std::unique_ptr<format> make_table_format();

}  // namespace chanlog::cli
