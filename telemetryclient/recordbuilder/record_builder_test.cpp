/*
 * Checks which field and flag combinations the record builder accepts, and what a built record
 * holds. A table of prepared builders goes through Build with explicit flags and is compared with
 * the full error text, so the wording and order of joined messages count too. A second test pins
 * the clock and uses the named Build methods to check the timestamp, flags and copied fields.
 */
#include "telemetryclient/recordbuilder/record_builder.h"

#include <gtest/gtest.h>

namespace telemetryclient::recordbuilder {
namespace {

using orvo::base::Time;

struct Case {
  const char* name;
  TelemetryRecordBuilder builder;
  bool operational, behavioral;
  std::string error;  // empty: builds
};

// The setter returns a reference to the temporary builder; returning by value copies it before the
// temporary is destroyed. Metric type and payload keep their defaults, a count and an empty map.
TelemetryRecordBuilder Op(std::string name) {
  return NewTelemetryRecordBuilder().WithOperationName(std::move(name));
}

// Needs size >= 8, since the unsigned subtraction would wrap below that. For 65000 the value is
// 64992 bytes long; x needs no escaping, so the JSON size is exact.
StringMap PayloadOfJsonSize(size_t size) {
  // {"k":"<v>"} is 8 bytes plus the value.
  return StringMap{{"k", std::string(size - 8, 'x')}};
}

TEST(RecordBuilderTest, ValidationRules) {
  // Cases sit on both sides of each size limit. In the multi-byte one, 512 + 256 + 2 + 254 gives
  // 1024 bytes from 1023 characters, and it is rejected because size() counts bytes. Where two
  // rules break, the expected text follows the order of the checks in Validate.
  std::vector<Case> cases = {
      {"1023 bytes", Op(std::string(1023, 'a')).WithMetricValue(1), true, false, ""},
      {"1024 bytes", Op(std::string(1024, 'a')).WithMetricValue(1), true, false,
       "validation errors: operationName must be less than 1024 characters"},
      {"multi-byte counts bytes",
       Op(std::string(512, 'a') + std::string(256, 'a') + "\xc3\xa9" + std::string(254, 'a'))
           .WithMetricValue(1),
       true, false, "validation errors: operationName must be less than 1024 characters"},
      {"empty name and long sub-operation",
       Op("").WithSubOperationName(std::string(2000, 's')).WithMetricValue(1), true, false,
       "validation errors: operationName is required and cannot be empty; subOperationName must "
       "be less than 1024 characters"},
      {"payload of 65000 bytes",
       Op("x").WithMetricValue(1).WithMetricAdditionalPayload(PayloadOfJsonSize(65000)), true,
       false, ""},
      {"payload of 65001 bytes",
       Op("x").WithMetricValue(1).WithMetricAdditionalPayload(PayloadOfJsonSize(65001)), true,
       false,
       "validation errors: the JSON string of metricAdditionalPayload cannot exceed 65000 "
       "characters"},
      {"escaping counts: < is six bytes",
       Op("x").WithMetricValue(1).WithMetricAdditionalPayload(
           StringMap{{"k", std::string(10834, '<')}}),  // 8 + 6 * 10834 = 65012
       true, false,
       "validation errors: the JSON string of metricAdditionalPayload cannot exceed 65000 "
       "characters"},
      {"absent payload skips the check",
       Op("x").WithMetricValue(1).WithMetricAdditionalPayload(std::nullopt), true, false, ""},
      {"operational without value", Op("x"), true, false,
       "validation errors: metricValue is required for operational metrics"},
      {"operational event", Op("x").WithMetricType(MetricType::kEvent).WithMetricValue(1), true,
       false, "validation errors: Event metric type is not allowed for operational metrics"},
      {"behavioural event without value", Op("x").WithMetricType(MetricType::kEvent), false, true,
       ""},
      {"behavioural count without value", Op("x"), false, true,
       "validation errors: metricValue is required for behavioral metrics with numeric types"},
      {"both, event, no value", Op("x").WithMetricType(MetricType::kEvent), true, true,
       "validation errors: metricValue is required for operational metrics; Event metric type is "
       "not allowed for operational metrics"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.builder.Build(c.operational, c.behavioral);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error()->Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error()->Message(), c.error);
    }
  }
}

TEST(RecordBuilderTest, BuildStampsTimeAndFlags) {
  // The time has a fraction on purpose: Unix() below must give the whole second 10:42:07, not
  // round .9 up to the next one.
  ScopedNow now([] { return *Time::Parse("2026-12-14T10:42:07.9Z"); });
  auto r = Op("op")
               .WithMetricValue(0)
               .WithScope(CustomerType{"3P"})
               .WithSubOperationName("sub")
               .BuildBehavioralAndOperational();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_operational);
  EXPECT_TRUE(r->is_behavioral);
  EXPECT_EQ(r->base_payload.creation_timestamp.Unix(), 1797244927);
  // An optional tells a value of 0 from no value at all; a test for non-zero would wrongly refuse
  // this operational record.
  ASSERT_TRUE(r->base_payload.metric_value.has_value());  // zero is a value
  EXPECT_EQ(r->base_payload.scope_audience->value, "3P");
  EXPECT_EQ(r->base_payload.sub_operation_name, "sub");
  // The builder starts with an empty, present payload map.
  ASSERT_TRUE(r->base_payload.metric_additional_payload.has_value());
  EXPECT_TRUE(r->base_payload.metric_additional_payload->empty());

  // The default count type needs a value for a behavioral record too, so one is set here.
  auto b = Op("op").WithMetricValue(1).BuildBehavioral();
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->is_operational);
  EXPECT_TRUE(b->is_behavioral);
}

}  // namespace
}  // namespace telemetryclient::recordbuilder
