/*
 * Checks ToJSON's exact output. With no reseller, username or password those keys are left out and
 * the stored cipher never shows. Setting reseller 9 and a username adds both keys in record order,
 * while the empty password stays absent.
 */
#include "panel/services/container/models/image_registry.h"

#include <gtest/gtest.h>

namespace container::models {
namespace {

TEST(ImageRegistryJSON, LeavesOutAbsentResellerEmptyCredentialsAndTheStoredSecret) {
  ImageRegistry r;
  r.ID = 3;
  r.Name = "hub";
  r.URL = "https://r.example";
  r.Protocol = "oci";
  r.PasswordCipher = "AESGCM$xyz";
  r.Insecure = true;
  r.CreatedAt = 1700000000;
  EXPECT_EQ(ToJSON(r),
            R"({"id":3,"name":"hub","url":"https://r.example","protocol":"oci","insecure":true,"created_at":1700000000})");
  r.ResellerID = 9;
  r.Username = "bob";
  EXPECT_EQ(ToJSON(r), R"({"id":3,"reseller_id":9,"name":"hub","url":"https://r.example","protocol":"oci",)"
                       R"("username":"bob","insecure":true,"created_at":1700000000})");
}

}  // namespace
}  // namespace container::models
