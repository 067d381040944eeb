// Names the cases of a parameterised test by the `name` column of their table.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kvx::test {

struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

}  // namespace kvx::test
