// A table of rows of doubles in one block, with the array of row pointers the estimators take.
#ifndef KORVEL_COMMON_ROW_TABLE_H
#define KORVEL_COMMON_ROW_TABLE_H

#include <memory>
#include <vector>

namespace Korvel {

// `rows` rows of `columns` doubles each, zeroed; the block is advised for huge pages before it is
// first written (common/memory.h). A default-constructed table has no rows.
class RowTable {
 public:
  RowTable() = default;
  RowTable(int rows, int columns);

  bool empty() const { return row_pointers_.empty(); }
  int row_count() const { return static_cast<int>(row_pointers_.size()); }
  double** rows() { return row_pointers_.data(); }
  const double* const* rows() const { return row_pointers_.data(); }
  double* operator[](int row) { return row_pointers_[row]; }
  const double* operator[](int row) const { return row_pointers_[row]; }

 private:
  std::unique_ptr<double[]> data_;
  std::vector<double*> row_pointers_;
};

}  // namespace Korvel

#endif
