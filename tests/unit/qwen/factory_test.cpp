/*
 * Checks how newFactory turns an API key, a workspace ID, a region and a threshold string into a
 * factory or an error. The tests go through build, which fills one option, or call newFactory
 * directly when another option matters. Error texts are compared in full, so rewording one in the
 * engine breaks these tests. No test here starts a stream; what an accepted factory holds is read
 * back through endpoint() and standardVadThreshold().
 */
#include "engine/qwen/factory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::engine::qwen {
namespace {

// The empty default threshold means "not set": the factory is then built without one.
Result<std::shared_ptr<Factory>> build(std::string_view key, std::string_view workspace,
                                       std::string_view region, std::string threshold = "") {
  FactoryOptions o;
  o.standardVadThreshold = std::move(threshold);
  return newFactory(key, workspace, region, std::move(o));
}

TEST(QwenFactory, RefusesBadSettingsWithTheOperatorsMessage) {
  // 64 characters is the longest workspace ID accepted: the same ID with one more character gets
  // the combined key-and-workspace message instead.
  const std::string id64(64, 'a');
  struct Case {
    std::string key;
    std::string workspace;
    std::string region;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"k", id64, "cn-beijing", nullptr},
      {"k", "Ab-9", "ap-southeast-1", nullptr},
      {"", "ws", "cn-beijing", "missing API key or invalid workspace ID"},
      {"k", "", "cn-beijing", "missing API key or invalid workspace ID"},
      // Too long wins over a bad character.
      {"k", id64 + "_", "cn-beijing", "missing API key or invalid workspace ID"},
      {"k", "ab_c", "cn-beijing", "invalid workspace ID"},
      {"k", "ab.c", "cn-beijing", "invalid workspace ID"},
      {"k", "ab c", "cn-beijing", "invalid workspace ID"},
      {"k", "ws", "CN-BEIJING", "unsupported Qwen region"},
      {"k", "ws", "cn-hangzhou", "unsupported Qwen region"},
      {"k", "ws", "", "unsupported Qwen region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace + " / " + c.region);
    auto f = build(c.key, c.workspace, c.region);
    if (c.error == nullptr) {
      EXPECT_TRUE(f.ok()) << f.error().text();
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().text(), c.error);
    }
  }
}

TEST(QwenFactory, EndpointIsTheWorkspaceRealtimeUrl) {
  auto f = build("k", "ws-42", "ap-southeast-1");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value()->endpoint(), "wss://ws-42.ap-southeast-1.maas.aliyuncs.com/api-ws/v1/realtime");
  EXPECT_FALSE(f.value()->standardVadThreshold());
}

TEST(QwenFactory, ReadsTheStandardVadThreshold) {
  struct Case {
    // The loop turns nullopt into "", so the first row tests the empty string.
    std::optional<std::string> value;
    bool ok;
    std::optional<double> threshold;
  } cases[] = {
      {std::nullopt, true, std::nullopt},
      {"   \t", true, std::nullopt},
      {" 0.5 ", true, 0.5},
      {"1", true, 1.0},
      {"-1", true, -1.0},
      {"+0.25", true, 0.25},
      {"5e-1", true, 0.5},
      {"1.0001", false, std::nullopt},
      {"-1.5", false, std::nullopt},
      {"NaN", false, std::nullopt},
      {"Inf", false, std::nullopt},
      {"-inf", false, std::nullopt},
      {"abc", false, std::nullopt},
      {"0.5x", false, std::nullopt},
      {"0. 5", false, std::nullopt},
      {"+-1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // An exception-free label is needed here because the value may be absent.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto f = build("k", "ws", "cn-beijing", c.value.value_or(""));
    if (!c.ok) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().text(), "invalid standard VAD threshold");
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().text();
    // Both sides are optionals, so "not set" differs from a threshold of 0.
    EXPECT_EQ(f.value()->standardVadThreshold(), c.threshold);
  }
}

TEST(QwenFactory, ChecksTheThresholdOnlyAfterTheAccount) {
  // Region and threshold are both bad here, and the region's message must win.
  auto f = build("k", "ws", "eu-central-1", "abc");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "unsupported Qwen region");
}

TEST(QwenFactory, RefusesAnUnreadableExtraAuthority) {
  FactoryOptions o;
  // The markers are well formed but the body is not, so the refusal comes from reading the
  // certificate itself.
  o.extraCaPem = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(newFactory("k", "ws", "cn-beijing", std::move(o)).ok());
}

}  // namespace
}  // namespace velmora::engine::qwen
