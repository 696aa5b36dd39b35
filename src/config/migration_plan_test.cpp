// The decision a move makes for each version before it changes anything,
// over what it finds at the version's two places and in its journal.
#include "config/migration_plan.h"

#include <gtest/gtest.h>

namespace orvo::config {
namespace {

const char* PlacementName(Placement p) {
  switch (p) {
    case Placement::kMove:
      return "move";
    case Placement::kAlreadyPlaced:
      return "already placed";
    case Placement::kGone:
      return "gone";
    case Placement::kBesideOriginal:
      return "beside original";
    case Placement::kDestinationTaken:
      return "destination taken";
  }
  return "?";
}

TEST(DecidePlacementTest, EveryStateARunCanFind) {
  struct Case {
    const char* situation;
    PlacementFacts facts;  // original, destination, journaled, recorded copy
    Placement expected;
  };
  const Case cases[] = {
      {"a first run", {true, false, false, false}, Placement::kMove},
      {"journaled, killed before the rename", {true, false, true, false}, Placement::kMove},
      {"renamed by the earlier run", {false, true, true, false}, Placement::kAlreadyPlaced},
      {"recorded copy in place, original not yet removed",
       {true, true, true, true},
       Placement::kAlreadyPlaced},
      {"recorded copy in place, original gone",
       {false, true, true, true},
       Placement::kAlreadyPlaced},
      {"removed by hand since it was recorded", {false, false, false, false}, Placement::kGone},
      {"journaled, but neither place holds it", {false, false, true, false}, Placement::kGone},
      // Nothing of the version is left to move: its record follows to the
      // new directory, whatever lies there.
      {"original gone, destination not journaled", {false, true, false, false}, Placement::kGone},
      // A copy is recorded before it is renamed into place, so this one is
      // not the move's and the original is the only sure copy.
      {"unrecorded entry beside the original",
       {true, true, true, false},
       Placement::kBesideOriginal},
      {"another installation's version at the destination",
       {true, true, false, false},
       Placement::kDestinationTaken},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(PlacementName(DecidePlacement(c.facts)), PlacementName(c.expected)) << c.situation;
  }
}

}  // namespace
}  // namespace orvo::config
