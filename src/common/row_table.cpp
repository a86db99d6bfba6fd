#include "common/row_table.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "common/memory.h"

namespace Korvel {

RowTable::RowTable(int rows, int columns) : row_pointers_(static_cast<std::size_t>(rows)) {
  const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  // Left uninitialised (new T[n], not make_unique's value-initialised form) so that the huge-page advice
  // comes before the first touch; not every standard library has make_unique_for_overwrite yet.
  data_ = std::unique_ptr<double[]>(new double[size]);
  AdviseHugePages(data_.get(), sizeof(double) * size);
  std::fill(data_.get(), data_.get() + size, 0.0);
  for (int i = 0; i < rows; ++i) row_pointers_[i] = data_.get() + static_cast<std::size_t>(i) * columns;
}

}  // namespace Korvel
