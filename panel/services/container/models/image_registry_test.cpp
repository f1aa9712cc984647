#include "panel/services/container/models/image_registry.h"

#include <gtest/gtest.h>

namespace container::models {
namespace {

TEST(ImageRegistryJSON, LeavesOutAbsentResellerEmptyCredentialsAndTheStoredSecret) {
  ImageRegistry r{.ID = 3, .Name = "hub", .URL = "https://r.example", .Protocol = "oci",
                  .PasswordCipher = "AESGCM$xyz", .Insecure = true, .CreatedAt = 1700000000};
  EXPECT_EQ(ToJSON(r),
            R"({"id":3,"name":"hub","url":"https://r.example","protocol":"oci","insecure":true,"created_at":1700000000})");
  r.ResellerID = 9;
  r.Username = "bob";
  EXPECT_EQ(ToJSON(r), R"({"id":3,"reseller_id":9,"name":"hub","url":"https://r.example","protocol":"oci",)"
                       R"("username":"bob","insecure":true,"created_at":1700000000})");
}

}  // namespace
}  // namespace container::models
