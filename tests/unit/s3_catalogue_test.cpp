#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "aws/init_s3_client.h"
#include "core/settings.h"

namespace {

TEST(ApplicationIdFromKeyTest, EveryApplicationsPartThenEverySlashIsRemoved) {
  const auto& settings = vl::build_settings();
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> id;
  } cases[] = {
      {"applications/vorlenix-qx-alpha/", "vorlenix-qx-alpha"},
      {"applications/x86_64-pc-windows-msvc/", std::nullopt},
      {"applications/X86_64-pc-windows-msvc/", "X86_64-pc-windows-msvc"},
      {"applications/a-applications/", "a-"},
      {"applications/applications/vorlenix-qx-alpha/", "vorlenix-qx-alpha"},
      {"applications/vorlenix/qx-alpha/", "vorlenixqx-alpha"},
      {"applications/", ""},
      {"other/", "other"},
      {"applicationsapplications//", "applications"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vl::application_id_from_key(settings, c.prefix), c.id) << c.prefix.value_or("<none>");
  }
}

TEST(CatalogueWithoutClientTest, EveryOperationFailsAtOnceWhileTheCellIsEmpty) {
  if (vl::S3_CLIENT.get() != nullptr) GTEST_SKIP() << "this process already stored a client";
  const auto& settings = vl::build_settings();
  auto list = vl::list_applications(settings, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "Failed to get S3 client");
  auto meta = vl::fetch_application_meta(settings, "vorlenix-qx-alpha", {});
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().message, "Failed to get S3 client");
  auto update = vl::check_update(settings, "vorlenix-qx-alpha", {});
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message, "Failed to get S3 client");
}

}  // namespace
