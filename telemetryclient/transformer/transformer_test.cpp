/*
 * Checks the conversion of telemetry records at two levels: the fields of the resulting message
 * and the bytes it encodes to. A record from the real builder, with the clock held still, is
 * converted, encoded and decoded again. A second record, filled by hand, is compared with a fixed
 * byte string. The remaining tests cover independence from the source record, absent optional
 * parts, and the enumeration and type names.
 */
#include "telemetryclient/transformer/transformer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <set>

#include "telemetryclient/recordbuilder/record_builder.h"

namespace telemetryclient::transformer {
namespace {

using common::MetricType;
using common::StringMap;
using orvo::base::Time;

// The field numbers present in an encoded message.
// The field numbers present on the wire, read tag by tag.
std::set<int> FieldNumbers(const std::string& bytes) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  // A set, so a repeated field counts once: the three additional properties add a single number.
  std::set<int> out;
  // ReadTag() gives 0 at the end of the input but also for a bad tag, so the loop's end alone does
  // not prove that all was read; ConsumedEntireMessage() below tells the two apart.
  while (uint32_t tag = in.ReadTag()) {
    out.insert(WireFormatLite::GetTagFieldNumber(tag));
    // The value has to be skipped, or the next read would take its bytes for a tag.
    EXPECT_TRUE(WireFormatLite::SkipField(&in, tag));
  }
  EXPECT_TRUE(in.ConsumedEntireMessage());
  return out;
}

common::TelemetryRecord CommandResult() {
  // Holds the builder's clock at a time ending in 07.9 seconds, so that rounding instead of
  // dropping the fraction would show as one second too many.
  recordbuilder::ScopedNow now([] { return *Time::Parse("2026-12-14T10:42:07.9Z"); });
  auto record = recordbuilder::NewTelemetryRecordBuilder()
                    .WithOperationName("command_result")
                    .WithMetricType(MetricType::kCount)
                    .WithMetricValue(1)
                    .WithMetricAdditionalPayload(StringMap{
                        {"command", "install"}, {"status", "success"}, {"sdk_version", "None"}})
                    .BuildOperational();
  EXPECT_TRUE(record.has_value());
  return *record;
}

TEST(TransformerTest, CountRecordOmitsDefaultFieldsAndDecodesBack) {
  // Fields at their default value are not encoded, so a COUNT type, an empty sub-operation and a
  // false flag take no bytes; decoding gives the same defaults back.
  auto msg = TransformTelemetryRecord(CommandResult(), "orvo_version_manager", "1.4.2", "id-1");
  std::string bytes = msg.SerializeAsString();
  EXPECT_EQ(FieldNumbers(bytes), (std::set<int>{1, 2}));  // not behavioural: no field 3
  EXPECT_EQ(FieldNumbers(msg.basepayload().SerializeAsString()),
            (std::set<int>{1, 2, 3, 5, 6, 8, 9}));  // COUNT and "" sub-operation absent

  generated::TelemetryRecord back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  const auto& p = back.basepayload();
  EXPECT_EQ(p.metrictype(), generated::COUNT);
  EXPECT_EQ(p.metricvalue(), 1);
  EXPECT_EQ(p.operationname(), "command_result");
  EXPECT_EQ(p.suboperationname(), "");
  EXPECT_EQ(p.componentname(), "orvo_version_manager");
  EXPECT_EQ(p.componentversion(), "1.4.2");
  EXPECT_EQ(p.instanceid(), "id-1");
  // Whole seconds, the fraction dropped.
  EXPECT_EQ(p.creationtimestamp(), 1797244927);
  ASSERT_EQ(p.additionalproperties_size(), 3);
  EXPECT_EQ(p.additionalproperties().at("status"), "success");
  EXPECT_TRUE(back.isoperational());
  EXPECT_FALSE(back.isbehavioral());
}

TEST(TransformerTest, WireBytesAreTheFixedEncoding) {
  common::TelemetryRecord r;
  r.base_payload.metric_type = MetricType::kLatency;
  r.base_payload.metric_value = 1.5;
  r.base_payload.creation_timestamp = Time::FromUnix(0);
  r.is_operational = true;
  // The empty version and id and the zero time are defaults and add nothing. The payload takes 3 +
  // 2 + 9 = 14 bytes, its tag and length 2 and the flag 2, which makes 18. With no additional
  // properties, map order cannot vary the bytes.
  auto msg = TransformTelemetryRecord(r, "a", "", "");
  // Basepayload (1, length-delimited) holding componentName (1) "a",
  // metricType (4) varint 1, metricValue (5) little-endian double 1.5;
  // then isOperational (2) varint 1.
  const std::string expected(
      "\x0a\x0e\x0a\x01\x61\x20\x01\x29\x00\x00\x00\x00\x00\x00\xf8\x3f\x10\x01", 18);
  EXPECT_EQ(msg.SerializeAsString(), expected);
}

TEST(TransformerTest, ConversionCopiesPayloadAndIgnoresRecordIdentity) {
  auto record = CommandResult();
  // These values differ from the arguments below, so a mix-up of the two sources would show.
  record.base_payload.component_name = "other";
  record.base_payload.instance_id = "other-id";
  record.base_payload.metric_value.reset();
  auto p = TransformBasePayload(record, "c", "v", "i");
  (*record.base_payload.metric_additional_payload)["command"] = "changed";
  // The record was changed after the conversion, so the old value proves that the message holds
  // its own copy.
  EXPECT_EQ(p.additionalproperties().at("command"), "install");
  EXPECT_EQ(p.componentname(), "c");
  EXPECT_EQ(p.instanceid(), "i");
  EXPECT_EQ(p.metricvalue(), 0);

  // With no additional payload at all the conversion still works and gives an empty map.
  record.base_payload.metric_additional_payload.reset();
  EXPECT_EQ(TransformBasePayload(record, "c", "v", "i").additionalproperties_size(), 0);
}

// Pins numbers to names, since the transformer casts metric types by number and a renumbered entry
// would silently change what is sent.
TEST(TransformerTest, EnumerationTables) {
  EXPECT_EQ(generated::MetricType_Name(generated::MetricType(4)), "EVENT");
  generated::MetricType v;
  ASSERT_TRUE(generated::MetricType_Parse("VALUE", &v));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(generated::LogLevel_Name(generated::SILLY_LEVEL), "SILLY_LEVEL");
  // The records use the lite runtime (no descriptors at start-up); the
  // schema's package still names them.
  EXPECT_EQ(generated::TelemetryRecord().GetTypeName(), "generated.TelemetryRecord");
  EXPECT_EQ(generated::Basepayload().GetTypeName(), "generated.Basepayload");
  EXPECT_EQ(generated::LogRecord().GetTypeName(), "generated.LogRecord");
}

}  // namespace
}  // namespace telemetryclient::transformer
