#include "common/row_table.h"

#include <algorithm>
#include <cstddef>

#include "common/memory.h"

namespace Korvel {

RowTable::RowTable(int rows, int columns) : row_pointers_(static_cast<std::size_t>(rows)) {
  const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  data_ = std::make_unique_for_overwrite<double[]>(size);
  AdviseHugePages(data_.get(), sizeof(double) * size);
  std::fill(data_.get(), data_.get() + size, 0.0);
  for (int i = 0; i < rows; ++i) row_pointers_[i] = data_.get() + static_cast<std::size_t>(i) * columns;
}

}  // namespace Korvel
