// What goes on the wire and what comes back: request URLs and the listing's XML.
#include <gtest/gtest.h>

#include "aws/list_objects_xml.h"
#include "aws/retry.h"
#include "aws/s3_url.h"

namespace {

using vl::S3ClientConfig;

S3ClientConfig virtual_hosted() {
  S3ClientConfig config;
  config.bucket = "vorlenix-applications-delivery";
  config.endpoint = "https://vorlenix-applications-delivery.s3.ap-northeast-1.amazonaws.com";
  return config;
}

S3ClientConfig path_style() {
  S3ClientConfig config = virtual_hosted();
  config.endpoint = "http://127.0.0.1:9000/base";
  config.path_style = true;
  return config;
}

TEST(S3UrlTest, KeysKeepUnreservedBytesAndSlashesAndEncodeEverythingElse) {
  struct Case {
    std::string key, path;
  } cases[] = {
      {"applications/app/meta.json", "applications/app/meta.json"},
      {"a b+c%d", "a%20b%2Bc%25d"},
      {"-_.~", "-_.~"},
      {"日本/ü", "%E6%97%A5%E6%9C%AC/%C3%BC"},
      {"a/../b/./c//d", "a/../b/./c//d"},
      {"q?x=1#f&;=:@!$'()*,", "q%3Fx%3D1%23f%26%3B%3D%3A%40%21%24%27%28%29%2A%2C"},
      {std::string("nul\0byte", 8), "nul%00byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vl::object_url(virtual_hosted(), c.key),
              "https://vorlenix-applications-delivery.s3.ap-northeast-1.amazonaws.com/" + c.path);
    EXPECT_EQ(vl::object_url(path_style(), c.key), "http://127.0.0.1:9000/base/vorlenix-applications-delivery/" + c.path);
  }
}

TEST(S3UrlTest, ListingsSendListTypeTwoThePrefixAndTheDelimiterOnly) {
  EXPECT_EQ(vl::list_objects_url(virtual_hosted(), "applications/", std::string("/")),
            "https://vorlenix-applications-delivery.s3.ap-northeast-1.amazonaws.com/"
            "?list-type=2&prefix=applications%2F&delimiter=%2F");
  EXPECT_EQ(vl::list_objects_url(path_style(), "a b+c/", std::nullopt),
            "http://127.0.0.1:9000/base/vorlenix-applications-delivery/?list-type=2&prefix=a%20b%2Bc%2F");
  // A later page adds the token of the page before, every byte but the unreserved ones encoded.
  EXPECT_EQ(vl::list_objects_url(path_style(), "p/", std::string("/"), std::string("1ueG+cxL/Rx1T=")),
            "http://127.0.0.1:9000/base/vorlenix-applications-delivery/"
            "?list-type=2&prefix=p%2F&delimiter=%2F&continuation-token=1ueG%2BcxL%2FRx1T%3D");
}

TEST(ListObjectsXmlTest, KeysAndCommonPrefixesComeInTheOrderOfTheAnswerWithAnyNamespace) {
  const char* documents[] = {
      R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><IsTruncated>true</IsTruncated>
<Contents><Key>b &amp; &lt;c&gt;</Key></Contents><Contents><Size>1</Size></Contents><Contents><Key> </Key></Contents>
<CommonPrefixes><Prefix>applications/z/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>applications/a/</Prefix></CommonPrefixes>
<CommonPrefixes></CommonPrefixes><NextContinuationToken>t</NextContinuationToken></ListBucketResult>)",
      R"(<s3:ListBucketResult xmlns:s3="http://s3.amazonaws.com/doc/2006-03-01/">
<s3:Contents><s3:Key>b &amp; &lt;c&gt;</s3:Key></s3:Contents><s3:Contents/><s3:Contents><s3:Key> </s3:Key></s3:Contents>
<s3:CommonPrefixes><s3:Prefix>applications/z/</s3:Prefix></s3:CommonPrefixes>
<s3:CommonPrefixes><s3:Prefix>applications/a/</s3:Prefix></s3:CommonPrefixes><s3:CommonPrefixes/></s3:ListBucketResult>)",
  };
  for (const char* xml : documents) {
    auto listing = vl::parse_list_objects_v2(xml);
    ASSERT_TRUE(listing.has_value()) << xml;
    EXPECT_EQ(listing->keys, (std::vector<std::optional<std::string>>{"b & <c>", std::nullopt, " "}));
    EXPECT_EQ(listing->common_prefixes,
              (std::vector<std::optional<std::string>>{"applications/z/", "applications/a/", std::nullopt}));
  }
  auto empty = vl::parse_list_objects_v2("<ListBucketResult><KeyCount>0</KeyCount></ListBucketResult>");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->keys.empty());
  EXPECT_TRUE(empty->common_prefixes.empty());
}

TEST(ListObjectsXmlTest, APageSaysWhetherAndHowTheListingGoesOn) {
  struct Case {
    std::string xml;
    bool truncated;
    std::optional<std::string> token;
  } cases[] = {
      {"<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>1ueG+cxL/Rx1T=</NextContinuationToken>"
       "</ListBucketResult>", true, "1ueG+cxL/Rx1T="},
      {"<s3:ListBucketResult xmlns:s3=\"x\"><s3:NextContinuationToken>t</s3:NextContinuationToken>"
       "<s3:IsTruncated>true</s3:IsTruncated></s3:ListBucketResult>", true, "t"},
      {"<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", false, std::nullopt},
      {"<ListBucketResult></ListBucketResult>", false, std::nullopt},
      {"<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken/></ListBucketResult>", true, ""},
      {"<ListBucketResult><IsTruncated>yes</IsTruncated><NextContinuationToken>t</NextContinuationToken></ListBucketResult>",
       false, "t"},
      // A token inside an entry is not the page's.
      {"<ListBucketResult><IsTruncated>true</IsTruncated><Contents><NextContinuationToken>t</NextContinuationToken>"
       "</Contents></ListBucketResult>", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = vl::parse_list_objects_v2(c.xml);
    ASSERT_TRUE(page.has_value()) << c.xml;
    EXPECT_EQ(page->is_truncated, c.truncated) << c.xml;
    EXPECT_EQ(page->next_continuation_token, c.token) << c.xml;
  }
}

// Each key's Size bounds its download; one that is absent or no plain count bounds nothing.
TEST(ListObjectsXmlTest, EachKeyKeepsItsStatedSize) {
  auto listing = vl::parse_list_objects_v2(
      "<ListBucketResult><Contents><Key>a</Key><Size>1048576</Size></Contents><Contents><Key>b</Key></Contents>"
      "<Contents><Key>c</Key><Size>-1</Size></Contents><Contents><Key>d</Key><Size>1e3</Size></Contents>"
      "<Contents><Key>e</Key><Size>99999999999999999999</Size></Contents><Contents><Size>0</Size></Contents>"
      "</ListBucketResult>");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->sizes, (std::vector<std::optional<std::int64_t>>{1048576, std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt, 0}));
}

TEST(ListObjectsXmlTest, AnythingButAListingIsAResponseError) {
  for (std::string_view xml : {"", "not xml", "<ListBucketResult><Contents>", "{\"keys\":[]}",
                               "<Error><Code>AccessDenied</Code></Error>", "<ListBucketResult></ListBucketResultX>"}) {
    auto listing = vl::parse_list_objects_v2(xml);
    ASSERT_FALSE(listing.has_value()) << xml;
    EXPECT_EQ(listing.error().message, "response error");
  }
}

TEST(S3RetryTest, TransientFailuresAndThrottlingAreTriedAgainOthersAreNot) {
  using vl::AttemptFailure;
  using vl::FailureKind;
  struct Case {
    AttemptFailure failure;
    bool retried;
  } cases[] = {
      {{FailureKind::timeout}, true},
      {{FailureKind::dispatch, true}, true},
      {{FailureKind::dispatch, false}, false},  // an untrusted certificate stays untrusted
      {{FailureKind::construction}, false},
      {{FailureKind::response, false}, false},
      {{FailureKind::service, false, 500}, true},
      {{FailureKind::service, false, 503, "SlowDown"}, true},
      {{FailureKind::service, false, 429}, true},
      {{FailureKind::service, false, 400, "RequestTimeout"}, true},
      {{FailureKind::service, false, 400, "Throttling"}, true},
      {{FailureKind::service, false, 403, "AccessDenied"}, false},
      {{FailureKind::service, false, 404, "NoSuchKey"}, false},
      {{FailureKind::service, false, 301, "PermanentRedirect"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vl::should_retry(c.failure), c.retried) << c.failure.status << " " << c.failure.code;
  }
}

TEST(S3RetryTest, BackOffGrowsExponentiallyWithFullJitterUpToTwentySeconds) {
  using namespace std::chrono_literals;
  vl::AttemptFailure server{vl::FailureKind::service, false, 500};
  vl::AttemptFailure throttled{vl::FailureKind::service, false, 503, "SlowDown"};
  EXPECT_EQ(vl::retry_delay(server, 1, 0.0), 0ms);
  EXPECT_EQ(vl::retry_delay(server, 1, 0.5), 50ms);
  EXPECT_EQ(vl::retry_delay(server, 3, 0.5), 200ms);
  EXPECT_EQ(vl::retry_delay(throttled, 2, 0.5), 500ms);
  EXPECT_EQ(vl::retry_delay(server, 40, 0.999), 19980ms);
}

}  // namespace
