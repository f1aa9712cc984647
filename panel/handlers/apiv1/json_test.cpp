#include "panel/handlers/apiv1/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace apiv1 {
namespace {

TEST(MarshalJSON, Table) {
  struct Case {
    boost::json::value v;
    std::string want;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {100.0, "100"},
      {-0.0, "-0"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"q\"b\\n\nr\rt\t\x01\x1f", R"("q\"b\\n\nr\rt\t\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {boost::json::array{1, "a", nullptr}, R"([1,"a",null])"},
      {boost::json::object{{"z", 1}, {"a<", boost::json::object{}}}, R"({"z":1,"a\u003c":{}})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalJSON(c.v);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MarshalJSON, NonFiniteFails) {
  EXPECT_FALSE(MarshalJSON(std::nan("")));
  EXPECT_FALSE(MarshalJSON(boost::json::array{1, std::numeric_limits<double>::infinity()}));
}

}  // namespace
}  // namespace apiv1
