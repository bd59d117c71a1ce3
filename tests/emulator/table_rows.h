// Table tests: a row is a struct whose first member is `const char* name`. Rows print as
// their names (in test lists and failure messages), and `RowName` names the cases by them.
// A test file brings them in with `using emu_test::PrintTo;` in its rows' namespace.
#pragma once

#include <concepts>
#include <ostream>
#include <string>

namespace emu_test {

template <class Row>
  requires requires(const Row& r) { { r.name } -> std::convertible_to<const char*>; }
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

struct RowName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

}  // namespace emu_test
