// The JSON of the state files and the requirements file, read and written
// back: the bytes a user's installation holds, the documents it accepts and
// the texts of those it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "config/components.h"
#include "config/config.h"
#include "config/requirements.h"

namespace orvo::config {
namespace {

// The record read from `doc` and written back as a state file, or
// "error: <text>".
template <class R>
std::string ReadAndWrite(const std::string& doc) {
  // Each stage that can fail answers with its own text, so a mismatch tells where the document
  // stopped. No row below expects "parse error" or "encode error": seeing one means that the row's
  // literal is not valid JSON, or that a record read without complaint could not be encoded.
  auto parsed = base::ParseJson(doc);
  if (!parsed) return "parse error";
  // A null document must get through here just as an empty object does: "null" as a registry is
  // written back as "{}", and as a configuration with its two plain fields empty. An array or a
  // text at the top is refused with the record type's name in the message.
  auto record = R::FromJson(*parsed);
  if (!record) return "error: " + errors::Text(record.error());
  auto bytes = base::EncodeJson(record->ToJson(), base::JsonStyle::kState);
  if (!bytes) return "encode error";
  return *bytes;
}

// One row of the table. The record type is hidden behind a plain function pointer, so rows for
// three unrelated types fit in one list and one loop. `want` holds the complete output or the
// complete error text, since the comparison is for equality and not for a part of it.
struct Case {
  const char* what;
  std::string (*run)(const std::string&);
  std::string doc;
  std::string want;
};

// Fixes how missing, null and empty values are told apart. In the registry a null component,
// channel or version stays null when written back, while a null in a known field leaves its
// default: a null "installTime" becomes 0001-01-01T00:00:00Z. A null dependency is different again
// and comes back as an entry with empty name and version_spec. Empty dependencies and an empty
// depsSource are left out, yet an empty path is still written.
TEST(StateJsonTest, RecordsReadAndWrittenBack) {
  // Taking the address of each instantiation picks the record type once per kind of document, and
  // the rows then name it by a short word. Another kind needs one more such line and a record type
  // with FromJson and ToJson.
  const auto components = &ReadAndWrite<ComponentsConfig>;
  const auto config = &ReadAndWrite<Config>;
  const auto requirements = &ReadAndWrite<SDKRequirements>;
  // The refusals go inward from the top of each document, so the message of each level is pinned.
  // A table of text with a bad value is reported as a whole: {"a": 1} in componentChannels gives
  // "cannot read object", the kind of the field's value, and not "number". In config.json a null
  // channel does not stay null as it does in the registry: "beta": null comes back with an empty
  // components table, and a null component with an empty track and empty versions.
  const std::vector<Case> cases = {
      // ---- components.json ----
      {"empty registry", components, "{}", "{}"},
      {"null document", components, "null", "{}"},
      {"empty table is left out", components, R"({"installedComponents": {}})", "{}"},
      {"every field, keys in any case, unknown keys dropped, nulls kept", components,
       R"({"InstalledComponents": {"orvo-sdk": {"Channels": {"main": {"VERSIONS": {
            "1.0.0": {"depsSource": "server", "Version": "1.0.0", "path": "/d/1",
                      "installtime": "2024-01-02T03:04:05.5+02:00", "x": [1],
                      "dependencies": [{"version_spec": ">=1", "Name": "dep"}, null]},
            "2.0.0": {"version": "2.0.0", "dependencies": [], "depsSource": ""},
            "0.1.0": null}},
          "beta": null}}, "gone": null}, "extra": true})",
       R"({
  "installedComponents": {
    "gone": null,
    "orvo-sdk": {
      "channels": {
        "beta": null,
        "main": {
          "versions": {
            "0.1.0": null,
            "1.0.0": {
              "version": "1.0.0",
              "path": "/d/1",
              "installTime": "2024-01-02T03:04:05.5+02:00",
              "lastUsed": "0001-01-01T00:00:00Z",
              "dependencies": [
                {
                  "name": "dep",
                  "version_spec": "\u003e=1"
                },
                {
                  "name": "",
                  "version_spec": ""
                }
              ],
              "depsSource": "server"
            },
            "2.0.0": {
              "version": "2.0.0",
              "path": "",
              "installTime": "0001-01-01T00:00:00Z",
              "lastUsed": "0001-01-01T00:00:00Z"
            }
          }
        }
      }
    }
  }
})"},
      {"null fields keep their defaults", components,
       R"({"installedComponents": {"a": {"channels": null}, "b": {"channels": {"c": {"versions": null}}},
           "d": {"channels": {"c": {"versions": {"1": {"version": null, "installTime": null,
                                                      "dependencies": null}}}}}}})",
       R"({
  "installedComponents": {
    "a": {
      "channels": {}
    },
    "b": {
      "channels": {
        "c": {
          "versions": {}
        }
      }
    },
    "d": {
      "channels": {
        "c": {
          "versions": {
            "1": {
              "version": "",
              "path": "",
              "installTime": "0001-01-01T00:00:00Z",
              "lastUsed": "0001-01-01T00:00:00Z"
            }
          }
        }
      }
    }
  }
})"},
      {"registry not an object", components, "[]",
       "error: json: cannot read array as ComponentsConfig"},
      {"components not a table", components, R"({"installedComponents": []})",
       "error: json: cannot read array as table of installed components"},
      {"component not an object", components, R"({"installedComponents": {"a": 1}})",
       "error: json: cannot read number as InstalledComponent"},
      {"channels not a table", components, R"({"installedComponents": {"a": {"channels": "x"}}})",
       "error: json: cannot read string as table of channels"},
      {"channel not an object", components,
       R"({"installedComponents": {"a": {"channels": {"main": []}}}})",
       "error: json: cannot read array as Channel"},
      {"versions not a table", components,
       R"({"installedComponents": {"a": {"channels": {"main": {"versions": true}}}}})",
       "error: json: cannot read boolean as table of installed versions"},
      {"version not an object", components,
       R"({"installedComponents": {"a": {"channels": {"main": {"versions": {"1": "x"}}}}}})",
       "error: json: cannot read string as InstalledVersion"},
      {"version field of the wrong type", components,
       R"({"installedComponents": {"a": {"channels": {"main": {"versions": {"1": {"path": 1}}}}}}})",
       "error: json: cannot read number as field InstalledVersion.path of type text"},
      {"time not a text", components,
       R"({"installedComponents": {"a": {"channels": {"main": {"versions": {"1": {"lastUsed": 1}}}}}}})",
       "error: json: cannot read lastUsed as a time: not a string"},
      {"dependencies not a list", components,
       R"({"installedComponents": {"a": {"channels": {"main": {"versions": {"1": {"dependencies": {}}}}}}}})",
       "error: json: cannot read object as dependencies"},
      {"dependency not an object", components,
       R"({"installedComponents": {"a": {"channels": {"main": {"versions": {"1": {"dependencies": [2]}}}}}}})",
       "error: json: cannot read number as VersionDependency"},
      {"dependency field of the wrong type", components,
       R"({"installedComponents": {"a": {"channels": {"main": {"versions": {"1": {"dependencies": [{"version_spec": []}]}}}}}}})",
       "error: json: cannot read array as field VersionDependency.version_spec of type text"},

      // ---- config.json ----
      {"empty config", config, "{}", "{\n  \"defaultChannel\": \"\",\n  \"sdkPath\": \"\"\n}"},
      {"null config", config, "null", "{\n  \"defaultChannel\": \"\",\n  \"sdkPath\": \"\"\n}"},
      {"every field, keys in any case, empty tables left out", config,
       R"({"channels": {"main": {"Components": {"sim": {"versions": {"beta": "1-beta", "n": null},
                                                         "Track": "beta"},
                                                 "none": null}},
                        "beta": null, "empty": {}},
           "sdkpath": "/s", "componentChannels": {"sim": "main"}, "DEFAULTVERSION": "main@1",
           "defaultChannel": "main", "other": {}})",
       R"({
  "defaultChannel": "main",
  "defaultVersion": "main@1",
  "sdkPath": "/s",
  "componentChannels": {
    "sim": "main"
  },
  "channels": {
    "beta": {
      "components": {}
    },
    "empty": {
      "components": {}
    },
    "main": {
      "components": {
        "none": {
          "track": "",
          "versions": {}
        },
        "sim": {
          "track": "beta",
          "versions": {
            "beta": "1-beta",
            "n": ""
          }
        }
      }
    }
  }
})"},
      {"empty tables and version left out", config,
       R"({"defaultVersion": "", "componentChannels": {}, "channels": {}, "defaultChannel": null})",
       "{\n  \"defaultChannel\": \"\",\n  \"sdkPath\": \"\"\n}"},
      {"config not an object", config, R"("x")", "error: json: cannot read string as Config"},
      {"config field of the wrong type", config, R"({"sdkPath": false})",
       "error: json: cannot read boolean as field Config.sdkPath of type text"},
      {"channel table of text with a number", config, R"({"componentChannels": {"a": 1}})",
       "error: json: cannot read object as field Config.componentChannels of type table of text"},
      {"channels not a table", config, R"({"channels": []})",
       "error: json: cannot read array as table of channel settings"},
      {"channel settings not an object", config, R"({"channels": {"main": 1}})",
       "error: json: cannot read number as ChannelConfig"},
      {"components not a table", config, R"({"channels": {"main": {"components": "x"}}})",
       "error: json: cannot read string as table of component settings"},
      {"component settings not an object", config,
       R"({"channels": {"main": {"components": {"sim": []}}}})",
       "error: json: cannot read array as ComponentConfig"},
      {"component versions not a table", config,
       R"({"channels": {"main": {"components": {"sim": {"versions": []}}}}})",
       "error: json: cannot read array as field ComponentConfig.versions of type table of text"},

      // ---- the requirements file ----
      {"empty requirements", requirements, "{}", "{\n  \"orvoSdkVersion\": \"\"\n}"},
      {"requirements in any case", requirements,
       R"({"Components": {"b": "2", "a": null}, "ORVOSDKVERSION": "main@1", "x": 1})",
       "{\n  \"orvoSdkVersion\": \"main@1\",\n  \"components\": {\n    \"a\": \"\",\n    \"b\": "
       "\"2\"\n  }\n}"},
      {"empty components left out", requirements, R"({"orvoSdkVersion": "1", "components": {}})",
       "{\n  \"orvoSdkVersion\": \"1\"\n}"},
      {"requirements not an object", requirements, "[1]",
       "error: json: cannot read array as SDKRequirements"},
      {"requirements version of the wrong type", requirements, R"({"orvoSdkVersion": 1})",
       "error: json: cannot read number as field SDKRequirements.orvoSdkVersion of type text"},
      {"requirements components with a list", requirements, R"({"components": {"a": []}})",
       "error: json: cannot read object as field SDKRequirements.components of type table of "
       "text"},
  };
  for (const auto& c : cases) {
    // The trace carries the row's label into the failure report, as all rows share one EXPECT
    // line. EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows every
    // row that differs.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(c.doc), c.want);
  }
}

// Whether the registry held a table of installed components at all: an
// empty table counts, a missing or null one does not.
TEST(StateJsonTest, RegistryRemembersWhetherItHadATable) {
  // The flag has to be checked on the record itself because the written form cannot show it: "{}"
  // and {"installedComponents": {}} are both written back as "{}" in the test above, yet only the
  // second had a table. The last row adds that the key matches in any case and that a table whose
  // one entry is null is still a table.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", false},
      {R"({"installedComponents": null})", false},
      {R"({"installedComponents": {}})", true},
      {R"({"INSTALLEDCOMPONENTS": {"a": null}})", true},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    auto reg = ComponentsConfig::FromJson(*base::ParseJson(doc));
    // ASSERT here, unlike the loop above, because the record is dereferenced right after; a
    // refused document ends the test and the remaining rows are not run.
    ASSERT_TRUE(reg.has_value()) << errors::Text(reg.error());
    EXPECT_EQ(reg->has_installed_components_table, want);
  }
}

}  // namespace
}  // namespace orvo::config
